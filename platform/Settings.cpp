#include "Settings.h"

#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace kelo {
namespace {

std::mutex g_lock;
bool g_loaded = false;
std::map<std::string, std::string> g_values;

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void MakeParents(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0700);
}

void LoadLocked() {
    if (g_loaded) return;
    g_loaded = true;
    g_values.clear();
    std::string path = Settings::FilePath();
    std::ifstream in(path);
    if (!in) {
        MakeParents(path);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static const char kHeader[] = "# KeloFenwo settings: name=value, one a line.\n";
            ssize_t ignored = write(fd, kHeader, sizeof kHeader - 1);
            (void)ignored;
            close(fd);
        }
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        g_values[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
}

}  // namespace

std::string Settings::FilePath() {
    if (const char* p = getenv("KELO_SETTINGS"); p && *p) return p;
    return XdgBaseFolder("XDG_CONFIG_HOME", "/.config") + "/kelofenwo/settings.conf";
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

void Settings::Reload() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_loaded = false;
}

}  // namespace kelo
