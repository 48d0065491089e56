#pragma once
// What the update benchmarks share: a folder of their own below $TMPDIR (removed at the end), a large file
// on the update-host peer, and one download through the update downloader.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/peers/UpdateHostPeer.h"
#include "update/library/UpdateDownloader.h"

namespace updatebench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempFolder {
public:
    explicit TempFolder(const std::string& name)
        : m_path(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A file of size bytes whose content tells offsets apart.
inline std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// Downloads url to target with a fresh downloader; true when the package arrived whole.
inline bool Download(const std::string& url, const std::string& target, int pacingMs = 0) {
    kelo::tamsun::CUpdateDownloader downloader;
    downloader.SetPacing(pacingMs, kelo::tamsun::kMaxChunkBytes);
    kelo::tamsun::UpdateDownloadTask task;
    task.isFullUrl = 1;
    if (!kelo::tamsun::SetTaskText(task.url, url) || !kelo::tamsun::SetTaskText(task.localPath, target))
        return false;
    downloader.AddTask(task);
    downloader.Start();
    while (!downloader.IsPackageDone() && !downloader.IsIncomplete())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool done = downloader.IsPackageDone();
    downloader.Stop();
    return done;
}

}  // namespace updatebench
