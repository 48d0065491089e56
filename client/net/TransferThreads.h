#pragma once
// The client's transfer threads and the end of the process. libcurl and OpenSSL keep process-wide state
// that exit handlers free; a transfer thread still inside them then (a TLS handshake loading its CA file)
// would use freed memory. So every transfer thread is counted from before it exists to its last step, and
// the first use of the library registers an exit handler that runs before the library's own: it tells
// every transfer to give up and waits until the count is back to zero.

namespace kelo {

// curl_global_init, once per process, then the exit handler (registered after OpenSSL's, so run first).
void InitHttpLibrary();

// Set once the process has begun to end: a transfer loop gives up at its next look.
bool TransfersEnding();
// An eventfd that becomes readable when the process begins to end: an extra descriptor for the transfer
// loops' polls, so a transfer waiting on a silent server wakes at once. -1 when none could be made.
int TransfersEndingFd();

// One counted transfer thread. Made by the thread that starts it (so a thread about to start is counted
// too, and the library and its exit handler are set up first) and moved into it; the thread's last step
// is Leave. Destroyed without Leave (the thread could not be made), it only gives the count back.
class CTransferThreadSlot {
public:
    CTransferThreadSlot();
    ~CTransferThreadSlot();
    CTransferThreadSlot(CTransferThreadSlot&& other) noexcept;
    CTransferThreadSlot& operator=(CTransferThreadSlot&&) = delete;
    CTransferThreadSlot(const CTransferThreadSlot&) = delete;

    // On the transfer thread, as its last step: frees OpenSSL's state of this thread (its exit would
    // otherwise do so after the count went back, racing the process's end), then gives the count back.
    void Leave();

private:
    bool m_counted = true;
};

}  // namespace kelo
