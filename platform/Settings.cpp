#include "Settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/BoundedFile.h"
#include "platform/PrivateFile.h"
#include "platform/RuntimeFolder.h"

namespace kelo {
namespace {

constexpr char kWhat[] = "settings file";
constexpr char kWhatFolder[] = "settings folder";

std::mutex g_lock;
bool g_loaded = false;
bool g_usable = false;  // the file exists (or was made) and only this user can reach it
std::map<std::string, std::string> g_values;

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The file's folder, made when missing, that no other user can change; ours is private, one the user named
// may be one others can read.
bool GuardSettingsFolder(const std::string& path) {
    GuardedWalk walk;
    if (const char* chosen = getenv("KELO_SETTINGS"); chosen && *chosen)
        walk.rule = FolderRule::Unchangeable;
    else
        walk.repairOwnMode = true;
    return !GuardedFolderOf(path, kWhatFolder, walk).empty();
}

// A few dozen lines; anything much larger is not a settings file.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// Opens the file for reading and writing (for reading only when it is read-only), creating it private
// when missing; -1 when it cannot be had, is no regular file within its bound, or others can reach it.
// Never through a link, since its mode may be changed; the refusal is told on standard error.
int OpenPrivate(const std::string& path) {
    if (!GuardSettingsFolder(path)) return -1;
    struct stat st {};
    int fd = OpenBoundedFile(path, kMaxSettingsBytes, st, O_RDWR | O_NOFOLLOW);
    if (fd == -EACCES) fd = OpenBoundedFile(path, kMaxSettingsBytes, st, O_RDONLY | O_NOFOLLOW);
    if (fd == -ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static const char kHeader[] = "# KeloFenwo settings: name=value, one a line.\n";
            ssize_t ignored = write(fd, kHeader, sizeof kHeader - 1);
            (void)ignored;
        } else if (errno == EEXIST) {
            fd = OpenBoundedFile(path, kMaxSettingsBytes, st, O_RDWR | O_NOFOLLOW);
        } else {
            fd = -errno;
        }
    }
    if (fd < 0) {
        ReportRefusedFile(kWhat, path, -fd, kMaxSettingsBytes);
        return -1;
    }
    if (!EnsurePrivateFile(fd, path, kWhat)) {
        close(fd);
        return -1;
    }
    return fd;
}

void LoadLocked() {
    if (g_loaded) return;
    g_loaded = true;
    g_values.clear();
    g_usable = false;
    int fd = OpenPrivate(Settings::FilePath());
    if (fd < 0) return;
    std::string text;
    int read = ReadBoundedDescriptor(fd, kMaxSettingsBytes, text);
    close(fd);
    ReportRefusedFile(kWhat, Settings::FilePath(), read, kMaxSettingsBytes);
    if (read != 0) return;
    g_usable = true;
    g_values = ParseSettingsText(text);
}

std::string RandomHex(size_t bytes) {
    std::string random(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : random) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

}  // namespace

std::map<std::string, std::string> ParseSettingsText(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string t = Trim(text.substr(start, end - start));
        start = end + 1;
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        values[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
    return values;
}

std::string Settings::FilePath() {
    if (const char* p = getenv("KELO_SETTINGS"); p && *p) return p;
    std::string base = XdgBaseFolder("XDG_CONFIG_HOME", "/.config");
    return base.empty() ? base : base + "/kelofenwo/settings.conf";
}

std::string Settings::GetString(const std::string& name, const std::string& defaultValue) {
    std::lock_guard<std::mutex> hold(g_lock);
    LoadLocked();
    auto it = g_values.find(name);
    return it == g_values.end() ? defaultValue : it->second;
}

long long Settings::GetInt(const std::string& name, long long defaultValue) {
    std::string text = GetString(name, {});
    if (text.empty()) return defaultValue;
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return defaultValue;
    return v;
}

long long Settings::GetIntInRange(const std::string& name, long long defaultValue, long long lowest,
                                  long long highest) {
    long long value = GetInt(name, defaultValue);
    return value >= lowest && value <= highest ? value : defaultValue;
}

std::string Settings::GetSecret(const std::string& name, size_t randomBytes) {
    std::lock_guard<std::mutex> hold(g_lock);
    LoadLocked();
    if (auto it = g_values.find(name); it != g_values.end() && !it->second.empty()) return it->second;
    if (!g_usable) return {};
    std::string path = FilePath();
    int fd = OpenPrivate(path);
    if (fd < 0) return {};
    // Another process of this user may be adding the same value: the file is read again under its lock.
    std::string value;
    std::string text;
    if (flock(fd, LOCK_EX) == 0 && ReadBoundedDescriptor(fd, kMaxSettingsBytes, text) == 0) {
        std::map<std::string, std::string> current = ParseSettingsText(text);
        if (auto it = current.find(name); it != current.end() && !it->second.empty()) {
            value = it->second;
        } else if (std::string fresh = RandomHex(randomBytes); !fresh.empty()) {
            std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") + name + "=" + fresh + "\n";
            if (lseek(fd, 0, SEEK_END) >= 0 &&
                write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0)
                value = fresh;
        }
    }
    close(fd);
    if (value.empty()) {
        fprintf(stderr, "kelofenwo: cannot store the %s in the settings file %s\n", name.c_str(),
                path.c_str());
        return {};
    }
    g_values[name] = value;
    return value;
}

void Settings::Reload() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_loaded = false;
}

}  // namespace kelo
