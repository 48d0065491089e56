#pragma once
// The registry stand-in: keys with string values in one text file,
// $KELO_REGISTRY or else $XDG_CONFIG_HOME/kelofenwo/registry.conf (~/.config/kelofenwo/registry.conf).
// Key paths use '\' ("SOFTWARE\Kelo\KeloFenwo") below a root; names compare without regard to ASCII case.
// Every write re-reads the file under a lock and replaces it atomically (temp file + rename), so an
// interrupted write leaves the old content. Opening for writing fails when the file cannot be written. The
// file is read and written only in a folder that passes the guarded walk (GuardedFolder): the default one
// private, one named by $KELO_REGISTRY unchangeable by others; without a home folder there is no registry.
// Only a regular file of this user's, not a link, of at most 1 MiB is read or replaced; anything else in
// its place is told on standard error and left as it is (no key opens, no write succeeds).
//
// Threads: a RegistryKey object is used by one thread at a time; different objects may be used anywhere.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace kelo {

enum class RegistryRoot { LocalMachine, CurrentUser };
constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LocalMachine;
constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::CurrentUser;

enum RegistryAccess : unsigned { KEY_READ = 1, KEY_SET_VALUE = 2, KEY_CREATE_SUB_KEY = 4 };

// The file's text: "[path]" sections of "name=value" lines; '\' escapes a line end, a '\' and, in a
// name, '='; a line starting with '#' is a comment. Keys are found by lower-case path and values by
// lower-case name, each keeping its first spelling. The file's reader and writer go through these.
struct RegistryFileValue {
    std::string name;
    std::string data;
};
struct RegistryFileKey {
    std::string path;  // with its root
    std::map<std::string, RegistryFileValue> values;
};
using RegistryFileContent = std::map<std::string, RegistryFileKey>;
RegistryFileContent ParseRegistryText(const std::string& text);
std::string FormatRegistryText(const RegistryFileContent& content);

class RegistryKey {
public:
    // An existing key (or one that has sub-keys). With KEY_SET_VALUE or KEY_CREATE_SUB_KEY it also needs the
    // file to be writable. nullptr on failure.
    static std::unique_ptr<RegistryKey> Open(RegistryRoot root, const std::string& path, unsigned access);
    // Opens the key, creating it (and writing the file) when missing. nullptr on failure.
    static std::unique_ptr<RegistryKey> Create(RegistryRoot root, const std::string& path);

    std::unique_ptr<RegistryKey> OpenSubKey(const std::string& name, unsigned access) const;
    std::unique_ptr<RegistryKey> CreateSubKey(const std::string& name) const;

    // Reads a string value; fails when it is missing or when it and its terminating zero byte need more
    // than maxBytes (as RegQueryValueEx with a buffer of maxBytes).
    bool QueryString(const std::string& name, std::string& out, std::size_t maxBytes = 260) const;
    // Writes a string value; false when the key was opened without KEY_SET_VALUE or the write failed.
    bool SetString(const std::string& name, const std::string& value);
    bool DeleteValue(const std::string& name);

    // Removes the key with its values and every key below it (RegDeleteTree); false when there was none or
    // the file could not be written.
    static bool DeleteTree(RegistryRoot root, const std::string& path);

    const std::string& Path() const { return m_path; }

    // The file in use (for tests and docs).
    static std::string FilePath();

private:
    RegistryKey(RegistryRoot root, std::string path, unsigned access)
        : m_root(root), m_path(std::move(path)), m_access(access) {}
    RegistryRoot m_root;
    std::string m_path;
    unsigned m_access;
};

}  // namespace kelo
