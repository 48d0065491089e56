// A stand-in for the update library in the tests of its callers: each export appends one line to the file
// named by $KELO_TAMSUN_PROBE_LOG.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/library/Tamsun.h"

namespace {

void Record(const std::string& line) {
    const char* path = getenv("KELO_TAMSUN_PROBE_LOG");
    if (!path) return;
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

}  // namespace

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int32_t SetPrjCode(int32_t productCode) {
    Record("SetPrjCode " + std::to_string(productCode));
    return 47;
}

PROBE_EXPORT int32_t CheckUpdate(int32_t* serverBuild, const char* installedVersion, int32_t productCode) {
    Record("CheckUpdate " + std::to_string(serverBuild ? *serverBuild : -999) + " " +
           (installedVersion ? installedVersion : "") + " " + std::to_string(productCode));
    return 1;
}

// A verified package waits when $KELO_TAMSUN_PROBE_READY is "1".
PROBE_EXPORT int32_t SetupNewVersion() {
    Record("SetupNewVersion");
    const char* ready = getenv("KELO_TAMSUN_PROBE_READY");
    return ready && std::string(ready) == "1" ? 1 : 0;
}

PROBE_EXPORT void Release(int32_t reason) {
    Record("Release " + std::to_string(reason));
}
