/*
 * Keeps a tree of keys and string values in one text file that is parsed anew for each operation;
 * a key object holds its root, full path and access bits but no content. Reads load the file
 * without the lock, which works because a writer swaps in a complete file by rename. Writes go
 * through Modify, whose order matters: check the folder and file, take the lock, clear leftovers,
 * load, change, save. A refused file reads as empty but stops a write, so it is not overwritten
 * with a nearly empty store.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/BoundedFile.h"
#include "platform/PrivateFile.h"
#include "platform/RuntimeFolder.h"

namespace kelo {
namespace {

using Value = RegistryFileValue;
using Key = RegistryFileKey;
using Store = RegistryFileContent;

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string FullPath(RegistryRoot root, const std::string& path) {
    std::string clean;
    for (char c : path) {
        if (c == '\\' && (clean.empty() || clean.back() == '\\')) continue;
        clean += c;
    }
    while (!clean.empty() && clean.back() == '\\') clean.pop_back();
    return std::string(root == RegistryRoot::LocalMachine ? "HKLM" : "HKCU") +
           (clean.empty() ? "" : "\\" + clean);
}

// Must stay the inverse of Unescape. In a name, '=' is escaped so that the first bare '=' on a
// line ends the name, and a leading '[' or '#' so that the line is not taken for a key or a
// comment: the name #a=b with the value c=d is written \#a\=b=c=d.
std::string Escape(const std::string& text, bool name) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                out += name ? "\\=" : "=";
                break;
            case '[':
            case '#':
                if (out.empty() && name) out += '\\';
                out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// The file's folder, checked (and made, for a write) by the guarded walk.
bool GuardRegistryFolder(const std::string& file, bool make) {
    GuardedWalk walk;
    walk.make = make;
    // With a chosen file the folder may also be root's and keeps its mode; the default folder,
    // when it is ours, is narrowed to its owner.
    if (const char* chosen = getenv("KELO_REGISTRY"); chosen && *chosen)
        walk.rule = FolderRule::Unchangeable;
    else
        walk.repairOwnMode = true;
    return !GuardedFolderOf(file, "registry folder", walk).empty();
}

// A handful of keys; anything much larger is not the registry file.
constexpr size_t kMaxRegistryBytes = 1 << 20;
constexpr char kWhat[] = "registry file";

// The file's content; false when it is there but refused (no regular file of this user's that only it can
// reach, larger than its bound, unreadable), which no write may then replace. A missing file is empty.
bool Load(const std::string& file, Store& store) {
    store.clear();
    // The values may lead the programs to their files: only a file no other user can change is read.
    if (!GuardRegistryFolder(file, false)) return false;
    struct stat st {};
    // Never through a link: the file's mode may be changed.
    int fd = OpenBoundedFile(file, kMaxRegistryBytes, st, O_RDONLY | O_NOFOLLOW);
    // Errors come back as negative numbers. A missing file is an empty store, so that the first
    // write can create it.
    if (fd == -ENOENT) return true;
    if (fd < 0) {
        ReportRefusedFile(kWhat, file, -fd, kMaxRegistryBytes);
        return false;
    }
    if (!EnsurePrivateFile(fd, file, kWhat)) {
        close(fd);
        return false;
    }
    std::string text;
    int read = ReadBoundedDescriptor(fd, kMaxRegistryBytes, text);
    close(fd);
    ReportRefusedFile(kWhat, file, read, kMaxRegistryBytes);
    if (read != 0) return false;
    store = ParseRegistryText(text);
    return true;
}

// The content as readers see it: nothing when the file is refused.
Store Load(const std::string& file) {
    Store store;
    Load(file, store);
    return store;
}

// Replaces the file in one step; the caller holds the lock. The temporary file stands in the same
// folder because rename works only within one file system, and its mode 0600 is one that Load
// accepts next time.
bool Save(const std::string& file, const Store& store) {
    std::string text = FormatRegistryText(store);
    std::string temp = file + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the registry's
    // name on an incomplete file.
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// The whole file is the unit of locking: every change re-reads it under this lock.
class FileLock {
public:
    // The lock sits on a file of its own because Save replaces the registry file: a lock on that
    // would stay with the old file and not hold back a writer that opens the new one. flock counts
    // for each open, so it also keeps threads of one process apart, and a Modify called inside
    // another's change would wait for ever.
    explicit FileLock(const std::string& file) {
        m_fd = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) flock(m_fd, LOCK_EX);
    }
    ~FileLock() {
        // Closing releases the lock. The lock file stays, since removing it could let two writers
        // hold locks on different files.
        if (m_fd >= 0) close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

std::string Folder(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// Does more than answer: it makes the folder when missing, which is why Modify calls it before the
// lock file is opened there. A file not yet there counts as writable when its folder is.
bool Writable(const std::string& file) {
    if (!GuardRegistryFolder(file, true)) return false;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return access(Folder(file).c_str(), W_OK) == 0;
    // Only the registry's own regular file is ever replaced (nor is a lock file made beside anything else).
    int refused = S_ISLNK(st.st_mode)                                               ? ELOOP
                  : !S_ISREG(st.st_mode)                                            ? EINVAL
                  : static_cast<unsigned long long>(st.st_size) > kMaxRegistryBytes ? EFBIG
                                                                                    : 0;
    ReportRefusedFile(kWhat, file, refused, kMaxRegistryBytes);
    return refused == 0 && access(file.c_str(), W_OK) == 0;
}

bool KeyExists(const Store& store, const std::string& fullPath) {
    std::string lower = Lower(fullPath);
    if (store.count(lower)) return true;
    // A key also exists when only keys below it are stored. The search starts at the path with its
    // backslash because other names can sort between a key and its children: hkcu\a-b comes before
    // hkcu\a\c, as '-' is below '\'.
    auto it = store.lower_bound(lower + "\\");
    return it != store.end() && it->first.compare(0, lower.size() + 1, lower + "\\") == 0;
}

// Every write holds the lock while its temporary file exists: one found under the lock was left by a
// writer that ended in the middle (a crash, a kill) and would stay for ever.
void RemoveLeftoverTemporaries(const std::string& file) {
    const std::string folder = Folder(file);
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is used. The prefix
    // registry.conf.tmp leaves registry.conf.lock alone.
    const std::string prefix = file.substr(file.rfind('/') + 1) + ".tmp";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Applies change to the file's current content under the lock and writes the result.
template <class Change>
bool Modify(Change change) {
    std::string file = RegistryKey::FilePath();
    if (!Writable(file)) return false;
    FileLock lock(file);
    if (!lock.Held()) return false;
    RemoveLeftoverTemporaries(file);
    Store store;
    if (!Load(file, store) || !change(store)) return false;
    return Save(file, store);
}

}  // namespace

RegistryFileContent ParseRegistryText(const std::string& text) {
    Store store;
    std::istringstream in(text);
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[' && line.back() == ']') {
            std::string path = Unescape(line.substr(1, line.size() - 2));
            // A section that appears twice adds to the same key, which keeps the first spelling.
            Key& key = store[Lower(path)];
            if (key.path.empty()) key.path = path;
            current = &key;
            continue;
        }
        if (!current) continue;
        size_t eq = std::string::npos;
        // Finds the first '=' that no backslash escapes: in a\=b=c=d it is the one at index 4,
        // giving the name a=b and the value c=d.
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\') {
                ++i;
            } else if (line[i] == '=') {
                eq = i;
                break;
            }
        }
        if (eq == std::string::npos) continue;
        std::string name = Unescape(line.substr(0, eq));
        current->values[Lower(name)] = Value{name, Unescape(line.substr(eq + 1))};
    }
    return store;
}

std::string FormatRegistryText(const RegistryFileContent& store) {
    std::ostringstream out;
    out << "# KeloFenwo registry: [key] sections with name=value lines.\n";
    for (auto& [lower, key] : store) {
        out << '[' << Escape(key.path, false) << "]\n";
        for (auto& [lowerName, value] : key.values)
            out << Escape(value.name, true) << '=' << Escape(value.data, false) << '\n';
    }
    return out.str();
}

std::string RegistryKey::FilePath() {
    if (const char* p = getenv("KELO_REGISTRY"); p && *p) return p;
    std::string base = XdgBaseFolder("XDG_CONFIG_HOME", "/.config");
    return base.empty() ? base : base + "/kelofenwo/registry.conf";
}

std::unique_ptr<RegistryKey> RegistryKey::Open(RegistryRoot root, const std::string& path, unsigned access) {
    std::string file = FilePath();
    // Asking for a write right makes the folder when missing, even if the key then turns out not
    // to exist.
    if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) && !Writable(file)) return nullptr;
    std::string full = FullPath(root, path);
    if (!KeyExists(Load(file), full)) return nullptr;
    return std::unique_ptr<RegistryKey>(new RegistryKey(root, full, access));
}

std::unique_ptr<RegistryKey> RegistryKey::Create(RegistryRoot root, const std::string& path) {
    std::string full = FullPath(root, path);
    // The change reports true for a key already there as well, so the file is rewritten either
    // way.
    bool ok = Modify([&](Store& store) {
        Key& key = store[Lower(full)];
        if (key.path.empty()) key.path = full;
        return true;
    });
    if (!ok) return nullptr;
    return std::unique_ptr<RegistryKey>(
        new RegistryKey(root, full, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY));
}

std::unique_ptr<RegistryKey> RegistryKey::OpenSubKey(const std::string& name, unsigned access) const {
    // HKLM and HKCU are both four characters long. For a root key the rest is empty, and FullPath
    // drops the leading backslash that results.
    std::string rest = m_path.substr(4);  // below the root's short name
    return Open(m_root, rest + "\\" + name, access);
}

std::unique_ptr<RegistryKey> RegistryKey::CreateSubKey(const std::string& name) const {
    if (!(m_access & KEY_CREATE_SUB_KEY)) return nullptr;
    return Create(m_root, m_path.substr(4) + "\\" + name);
}

bool RegistryKey::QueryString(const std::string& name, std::string& out, std::size_t maxBytes) const {
    Store store = Load(FilePath());
    auto key = store.find(Lower(m_path));
    if (key == store.end()) return false;
    auto value = key->second.values.find(Lower(name));
    // One byte is kept for the terminating zero: with the default of 260, a value of 259 bytes
    // fits and one of 260 does not.
    if (value == key->second.values.end() || value->second.data.size() + 1 > maxBytes) return false;
    out = value->second.data;
    return true;
}

bool RegistryKey::SetString(const std::string& name, const std::string& value) {
    if (!(m_access & KEY_SET_VALUE)) return false;
    return Modify([&](Store& store) {
        // The key is made again if it was deleted after this object was opened.
        Key& key = store[Lower(m_path)];
        if (key.path.empty()) key.path = m_path;
        Value& slot = key.values[Lower(name)];
        if (slot.name.empty()) slot.name = name;
        slot.data = value;
        return true;
    });
}

bool RegistryKey::DeleteValue(const std::string& name) {
    if (!(m_access & KEY_SET_VALUE)) return false;
    return Modify([&](Store& store) {
        auto key = store.find(Lower(m_path));
        return key != store.end() && key->second.values.erase(Lower(name)) > 0;
    });
}

bool RegistryKey::DeleteTree(RegistryRoot root, const std::string& path) {
    const std::string lower = Lower(FullPath(root, path));
    if (lower.size() <= 4) return false;  // never a whole root
    return Modify([&](Store& store) {
        size_t before = store.size();
        store.erase(lower);
        // Keys below the deleted one sort next to each other from here, so the loop ends at the
        // first that is not; the backslash spares hkcu\ab when hkcu\a is deleted.
        for (auto it = store.lower_bound(lower + "\\");
             it != store.end() && it->first.compare(0, lower.size() + 1, lower + "\\") == 0;)
            it = store.erase(it);
        return store.size() != before;
    });
}

}  // namespace kelo
