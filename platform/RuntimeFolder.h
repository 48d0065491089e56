#pragma once
// The per-user folders the programs keep their files in, and the guarded walk every one of them passes.

#include <string>

namespace kelo {

// $XDG_RUNTIME_DIR/kelofenwo/, made mode 0700 (one of ours that others may only read or enter is made so).
// Without the variable: $XDG_CACHE_HOME/kelofenwo/run/ (~/.cache/kelofenwo/run/), which must already be
// private (never repaired). Both pass the guarded walk (GuardedFolder). Ends in '/'. Empty when it cannot be
// made safe.
std::string GetRuntimeFolder();
// Why GetRuntimeFolder() is empty, in words for the user; empty when it is not.
std::string RuntimeFolderProblem();

// Turns an object name ("KeloFenwo-{21435E39-...}") into a file name: letters, digits and "-_.{}" stay,
// every other byte becomes %XX. Never empty, never "." or "..".
std::string NameToFileName(const std::string& name);

// The user's home folder: $HOME when it holds an absolute path, else the home of the user's account entry.
// Never a shared folder such as /tmp; empty when there is none.
std::string HomeFolder();
// An XDG base folder without a trailing '/': $variable when it holds an absolute path, else HomeFolder()
// followed by homeFallback ("/.config"); empty without a home.
std::string XdgBaseFolder(const char* variable, const char* homeFallback);

// What the folder at the end of a guarded walk must be.
enum class FolderRule {
    // A real folder (no link) of the user's, with no access for others: files that are the user's alone.
    Private,
    // The user's or root's, which no other user can change (a root-owned read-only install, the XDG base
    // folders the user shares with other programs).
    Unchangeable,
};

struct GuardedWalk {
    FolderRule rule = FolderRule::Private;
    // Missing levels are made, mode 0700; without it only the levels that exist are checked.
    bool make = true;
    // A folder of the user's that others may only read or enter is made 0700 (never one they may change).
    bool repairOwnMode = false;
    // A level that cannot be made (a read-only install) ends the walk as passed: no one but the user or
    // root can make it later, and what is to be kept there fails on its own.
    bool unmadeIsFine = false;
};

// The guarded walk: every level of the real path (each link resolved, and the levels of its target walked
// in turn), from '/' down, must be a folder of the user's or root's that no other user may change; a level
// others may write to passes only when it is sticky (like /tmp) and the level below it is the user's own
// (not root's, not a link of root's). Links on the way must be the user's (or root's, not below such a
// sticky level). The folder itself then follows the rule. False with the reason in words, naming the level.
bool WalkGuardedFolder(const std::string& path, const GuardedWalk& walk, std::string& problem);

// The folder with a trailing '/' when the walk passes; otherwise empty, and one line on standard error
// ("kelofenwo: the <what> <path> is not used: <why>"), once per process for the same folder and reason.
std::string GuardedFolder(const std::string& path, const char* what, const GuardedWalk& walk = {});
// The folder a file lies in (path up to its last '/'), guarded as above; empty for a path without one.
std::string GuardedFolderOf(const std::string& filePath, const char* what, const GuardedWalk& walk = {});

// The walk with missing levels made (MakeGuardedFolder) or only the existing ones checked (IsGuardedFolder;
// none of them may be writable by others), for a folder that is the user's alone.
bool MakeGuardedFolder(const std::string& path, std::string& problem, bool repairOwnMode = false);
bool IsGuardedFolder(const std::string& path, std::string& problem);

}  // namespace kelo
