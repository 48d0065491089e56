// A management interface library without its "Connect" export: the client must end its start-up.
extern "C" __attribute__((visibility("default"))) int Disconnected() {
    return 1;
}
