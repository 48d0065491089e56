#pragma once
// Values a build would otherwise carry inside the program (package password, keys, peer identity
// texts, service addresses, ports). Each caller passes the built-in default; the settings file
// overrides it. The file is "name=value" lines, '#' starts a comment.
//
// File: $KELO_SETTINGS when set, else $XDG_CONFIG_HOME/kelofenwo/settings.conf
// (~/.config/kelofenwo/settings.conf). Created empty with mode 0600 when missing, since it may hold secrets.
// A file of this user that others can read or write is made private first (through its descriptor); a file
// of another user, a link, anything that is no regular file (a FIFO, a device: /dev/null named as "no
// settings") and a file over 1 MiB are not read at all (every value takes its default) and left as they are;
// each is told on standard error. Its folder must pass the
// guarded walk (GuardedFolder): the default one private, one named by $KELO_SETTINGS unchangeable by others;
// otherwise, or without a home folder, every value takes its default.

#include <cstddef>
#include <map>
#include <string>

namespace kelo {

// The file's values from its text: "name=value" lines, both sides trimmed of white space; blank lines,
// lines without '=' and lines starting with '#' are skipped; a later line of a name wins.
std::map<std::string, std::string> ParseSettingsText(const std::string& text);

class Settings {
public:
    static std::string GetString(const std::string& name, const std::string& defaultValue);
    // A value that is not a whole number gives the default.
    static long long GetInt(const std::string& name, long long defaultValue);
    // The same, where a value outside [lowest, highest] gives the default too.
    static long long GetIntInRange(const std::string& name, long long defaultValue, long long lowest,
                                   long long highest);
    // A secret no other user may know (a peer identity text): the value of the setting, or, when it is
    // missing, randomBytes from the system's random source written as hex into the file and kept there.
    // Empty when the file cannot be used or written.
    static std::string GetSecret(const std::string& name, size_t randomBytes = 32);
    // Empty when there is no home folder.
    static std::string FilePath();
    // Forget the cached file so the next read sees changes (tests point $KELO_SETTINGS elsewhere).
    static void Reload();
};

}  // namespace kelo
