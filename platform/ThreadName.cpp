#include "platform/ThreadName.h"

#include <pthread.h>

#include <string>

namespace kelo {

void NameThisThread(const char* name) {
    // pthread_setname_np refuses names past the kernel's limit instead of cutting them.
    pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace kelo
