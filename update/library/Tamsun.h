#pragma once
// The update library's nine exports (libTamsun.so), the one set of prototypes that the library and its
// callers (the client's update binding, the updater Zentor) share. They work on the one update job the
// library keeps per process, run on the thread whose message loop drives the library's timers, and never
// throw.

#include <cstdint>
#include <string>

extern "C" {

// Selects the product and reloads its descriptions; always 47.
int32_t SetPrjCode(int32_t productCode);
// Starts the check against the announced build; 1 when it ran, 0 when a verified package waits or on failure.
int32_t CheckUpdate(int32_t* serverBuild, const char* installedVersion, int32_t productCode);
// The installed version, passed by value: caller and library share one standard library.
void SetVersion(std::string installedVersion);
// Queues the package download (which: 0 main installer, 1 patch, other: the current target); always 0.
int32_t DownloadSetupFile(int32_t deleteFirst, int32_t which);
// The local description's update_status: 0 idle, 1 ready, 2 pending.
int32_t CheckNewSetup();
// 1 when a verified package is ready to install, else 0.
int32_t SetupNewVersion();
// Counts the attempt and, with run 1, starts the package's installer; 0 when run is 1 and it is not ready.
int32_t InstallFile(int32_t run);
// Makes the published description the local one, marked installed; 0 when only Update.xml exists.
int32_t CompleteSetup();
// Does nothing; the client calls it with 600 before it unloads the library.
void Release(int32_t reason);
}

namespace kelo::tamsun {

using SetPrjCodeProc = decltype(&::SetPrjCode);
using CheckUpdateProc = decltype(&::CheckUpdate);
using SetVersionProc = decltype(&::SetVersion);
using DownloadSetupFileProc = decltype(&::DownloadSetupFile);
using CheckNewSetupProc = decltype(&::CheckNewSetup);
using SetupNewVersionProc = decltype(&::SetupNewVersion);
using InstallFileProc = decltype(&::InstallFile);
using CompleteSetupProc = decltype(&::CompleteSetup);
using ReleaseProc = decltype(&::Release);

// The library by its Windows name (the platform layer maps it to libTamsun.so).
constexpr const char* kLibraryName = "Tamsun.dll";
// The argument the client passes to Release.
constexpr int32_t kClientReleaseReason = 600;
// This system's product.
constexpr int32_t kProductCode = 4;

}  // namespace kelo::tamsun
