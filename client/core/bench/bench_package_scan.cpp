// Scanning a folder of widget packages into WidgetInfo records, against opening the same archives and
// reading their indexes alone (the least any scan must do). Prints both times and their ratio.

#include "foundation/XZip.h"
#include "platform/Settings.h"
#include "protocol/WidgetPackage.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPackages = 500;
constexpr int kRounds = 5;

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A package like a small real widget: a manifest, a movie, a few pictures and scripts.
void MakePackage(const std::string& source, const std::string& target, int n) {
    fs::create_directories(source);
    std::string id = "widget" + std::to_string(n);
    WriteFile(source + "index.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget ID=\"" + id + "\" Name=\"Widget " +
                  std::to_string(n) +
                  "\" Version=\"1.0.2\" type=\"swf\" StartupFile=\"main.swf\" OrigWidth=\"200\" "
                  "OrigHeight=\"150\"><description>A widget for the benchmark.</description></DQWidget>\r\n");
    WriteFile(source + "main.swf", std::string(40000, static_cast<char>(n)));
    WriteFile(source + "thumb.png", std::string(3000, 'p'));
    WriteFile(source + "thumb_on.png", std::string(3000, 'q'));
    for (int i = 0; i < 6; ++i)
        WriteFile(source + "script" + std::to_string(i) + ".js", std::string(2000, 's'));
    kelo::CXZipWriter writer;
    writer.SetPassword(kelo::GetPackagePassword().c_str());
    writer.AddFolder(source, "", 1);
    if (!writer.Write(target, 0)) {
        std::fprintf(stderr, "cannot write %s\n", target.c_str());
        std::exit(1);
    }
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    std::string root =
        (fs::temp_directory_path() / ("kelo-bench-scan-" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(root);
    fs::create_directories(root + "widgets");
    fs::create_directories(root + "tmp");
    setenv("KELO_SETTINGS", (root + "settings.conf").c_str(), 1);
    kelo::Settings::Reload();
    kelo::SetPackageWorkspace({root + "tmp/", nullptr});

    for (int n = 0; n < kPackages; ++n) {
        MakePackage(root + "src/" + std::to_string(n) + "/",
                    root + "widgets/w" + std::to_string(n) + ".fenwo", n);
    }
    std::string password = kelo::GetPackagePassword();

    double indexTime = 1e9, scanTime = 1e9;
    size_t records = 0;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        size_t opened = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(root + "widgets")) {
            kelo::CXZipReader reader;
            reader.SetPassword(password.c_str());
            opened += reader.Open(entry.path().string());
        }
        indexTime = std::min(indexTime, Seconds(start));
        if (opened != kPackages) {
            std::fprintf(stderr, "opened %zu of %d archives\n", opened, kPackages);
            return 1;
        }

        start = Clock::now();
        kelo::WidgetInfoMap map;
        map.Fill(root + "widgets/", 0, 0);
        scanTime = std::min(scanTime, Seconds(start));
        records = map.Size();
    }
    if (records != kPackages) {
        std::fprintf(stderr, "scanned %zu of %d packages\n", records, kPackages);
        return 1;
    }
    std::printf("packages: %d (best of %d rounds)\n", kPackages, kRounds);
    std::printf("indexes alone: %.3f ms\n", indexTime * 1000);
    std::printf("scan into records: %.3f ms\n", scanTime * 1000);
    std::printf("ratio scan/index: %.2f\n", scanTime / indexTime);
    fs::remove_all(root);
    return 0;
}
