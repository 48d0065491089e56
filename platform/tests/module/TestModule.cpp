// A small library for the loading and version tests.
#include "platform/VersionMarker.h"

KELO_DEFINE_FILE_VERSION("2, 0, 1, 5");

extern "C" __attribute__((visibility("default"))) int KeloTestAnswer() {
    return 42;
}
