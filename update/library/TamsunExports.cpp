// libTamsun.so: the nine exports over the one update job of the process. The job is made when the
// library is loaded and given back (timers stopped, downloader ended) when it is unloaded.

#include <exception>

#include "update/library/Tamsun.h"
#include "update/library/UpdateJob.h"

namespace {

struct LibraryJob {
    kelo::tamsun::CUpdateJob job;
    LibraryJob() {
        try {
            job.OnLoad();
        } catch (...) {
        }
    }
};

LibraryJob g_library;

kelo::tamsun::CUpdateJob& Job() {
    return g_library.job;
}

}  // namespace

#define TAMSUN_EXPORT extern "C" __attribute__((visibility("default")))

TAMSUN_EXPORT int32_t SetPrjCode(int32_t productCode) {
    return Job().SetPrjCode(productCode);
}

TAMSUN_EXPORT int32_t CheckUpdate(int32_t* serverBuild, const char* installedVersion, int32_t productCode) {
    return Job().CheckUpdate(serverBuild, installedVersion, productCode);
}

TAMSUN_EXPORT void SetVersion(std::string installedVersion) {
    try {
        Job().SetVersion(installedVersion);
    } catch (...) {
    }
}

TAMSUN_EXPORT int32_t DownloadSetupFile(int32_t deleteFirst, int32_t which) {
    return Job().DownloadSetupFile(deleteFirst, which);
}

TAMSUN_EXPORT int32_t CheckNewSetup() {
    return Job().CheckNewSetup();
}

TAMSUN_EXPORT int32_t SetupNewVersion() {
    return Job().SetupNewVersion();
}

TAMSUN_EXPORT int32_t InstallFile(int32_t run) {
    return Job().InstallFile(run);
}

TAMSUN_EXPORT int32_t CompleteSetup() {
    return Job().CompleteSetup();
}

TAMSUN_EXPORT void Release(int32_t) {}
