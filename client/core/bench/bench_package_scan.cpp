// The package scan of a sign-in (WidgetInfoMap::Fill(folder, 1, 1): manifests read, packages unpacked,
// thumbnails copied) over a folder of widget packages, in the same run as the least work that scan must do:
//  - first scan (nothing unpacked yet): against opening each archive, unpacking it whole and copying its
//    thumbnails by hand with the archive reader;
//  - repeat scan (nothing changed since the last one, as at every later sign-in): against opening each
//    archive, reading its manifest and looking at its unpacked files and thumbnails by hand.
// The last line is the repeat scan's ratio (goal 2: the scan also checks each archive's format, parses its
// manifest and reads the unpacked folder's stamp); a scan that misses packages exits non-zero.

#include "foundation/XZip.h"
#include "platform/Settings.h"
#include "protocol/WidgetPackage.h"

#include <sys/stat.h>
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

// What the scans leave behind: the unpacked folders and the thumbnail folders beside the packages.
void ClearScanOutput(const std::string& root) {
    fs::remove_all(root + "tmp");
    fs::create_directories(root + "tmp");
    for (const fs::directory_entry& entry : fs::directory_iterator(root + "widgets"))
        if (entry.is_directory()) fs::remove_all(entry.path());
}

// The first scan's file work by hand: each archive unpacked into a folder and its thumbnails copied.
size_t UnpackByHand(const std::string& root, const std::string& password) {
    size_t done = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root + "widgets")) {
        if (entry.path().extension() != ".fenwo") continue;
        kelo::CXZipReader reader;
        reader.SetPassword(password.c_str());
        std::string name = entry.path().stem().string();
        std::string unpack = root + "hand/" + name + "/", pictures = root + "hand/" + name + "-pictures/";
        fs::create_directories(unpack);
        fs::create_directories(pictures);
        if (!reader.Open(entry.path().string()) || !reader.ExtractAll(unpack)) continue;
        for (const char* picture : {"thumb.png", "thumb_on.png"})
            reader.ExtractToFile(picture, (pictures + picture).c_str());
        ++done;
    }
    return done;
}

// The repeat scan's least work: each archive's index and manifest, and a look at each of its files where
// the first scan unpacked them and at its thumbnails.
size_t ReadManifests(const std::string& root, const std::string& password) {
    size_t done = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root + "widgets")) {
        if (entry.path().extension() != ".fenwo") continue;
        kelo::CXZipReader reader;
        reader.SetPassword(password.c_str());
        if (!reader.Open(entry.path().string())) continue;
        const kelo::XZipItem2* manifest = reader.FindItem("index.xml");
        if (!manifest) continue;
        std::string text(manifest->m_fileSize + 1, '\0');
        if (!reader.ExtractToMemory("index.xml", text.data())) continue;
        const std::string id = "widget" + entry.path().stem().string().substr(1);
        bool there = true;
        struct stat st {};
        for (const auto& item : reader.Items())
            there &= stat((root + "tmp/" + id + "/" + item->m_name).c_str(), &st) == 0;
        for (const char* picture : {"Thumb.png", "thumb_on.png"})
            there &= stat((root + "widgets/" + id + "/" + picture).c_str(), &st) == 0;
        done += there ? 1 : 0;
    }
    return done;
}

}  // namespace

int main() {
    std::string root =
        (fs::temp_directory_path() / ("kelo-bench-scan-" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(root);
    fs::create_directories(root + "widgets");
    fs::create_directories(root + "tmp");
    {
        std::ofstream(root + "settings.conf");
        fs::permissions(root + "settings.conf", fs::perms::owner_read | fs::perms::owner_write);
    }
    setenv("KELO_SETTINGS", (root + "settings.conf").c_str(), 1);
    kelo::Settings::Reload();
    kelo::SetPackageWorkspace({root + "tmp/", nullptr});

    for (int n = 0; n < kPackages; ++n) {
        MakePackage(root + "src/" + std::to_string(n) + "/",
                    root + "widgets/w" + std::to_string(n) + ".fenwo", n);
    }
    fs::remove_all(root + "src");
    std::string password = kelo::GetPackagePassword();

    double handTime = 1e9, firstTime = 1e9, manifestTime = 1e9, repeatTime = 1e9;
    bool complete = true;
    for (int round = 0; round < kRounds; ++round) {
        fs::remove_all(root + "hand");
        Clock::time_point start = Clock::now();
        complete &= UnpackByHand(root, password) == kPackages;
        handTime = std::min(handTime, Seconds(start));

        ClearScanOutput(root);
        start = Clock::now();
        kelo::WidgetInfoMap first;
        first.Fill(root + "widgets/", 1, 1);
        firstTime = std::min(firstTime, Seconds(start));
        complete &= first.Size() == kPackages;

        start = Clock::now();
        complete &= ReadManifests(root, password) == kPackages;
        manifestTime = std::min(manifestTime, Seconds(start));

        start = Clock::now();
        kelo::WidgetInfoMap repeat;
        repeat.Fill(root + "widgets/", 1, 1);
        repeatTime = std::min(repeatTime, Seconds(start));
        complete &= repeat.Size() == kPackages;
    }
    fs::remove_all(root);
    if (!complete) {
        std::printf("bench_package_scan: a scan or the work by hand missed packages; no ratio\n");
        return 1;
    }
    std::printf("packages: %d (best of %d rounds), scanned as a sign-in does (Fill(folder, 1, 1))\n",
                kPackages, kRounds);
    std::printf(
        "first scan:  %8.1f ms; unpacking and copying thumbnails by hand %8.1f ms; ratio %.2f (goal <= "
        "1.20)\n",
        firstTime * 1000, handTime * 1000, firstTime / handTime);
    std::printf("repeat scan: %8.1f ms; manifests, unpacked files and thumbnails by hand %8.1f ms\n",
                repeatTime * 1000, manifestTime * 1000);
    std::printf("bench_package_scan: ratio %.2f (goal <= 2.00)\n", repeatTime / manifestTime);
    return 0;
}
