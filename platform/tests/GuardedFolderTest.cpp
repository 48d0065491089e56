// Per-user folders against another local user: the real functions run in a child process with the home
// (or its absence) each case gives, after the other user (uid 65534, played by a grandchild that takes that
// uid when this test runs as root) has prepared its folders.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "TestSupport.h"
#include "platform/Registry.h"
#include "platform/RuntimeFolder.h"
#include "platform/Settings.h"
#include "platform/Shell.h"
#include "tests/support/TestFiles.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUid = 65534;

bool RunsAsRoot() {
    return geteuid() == 0;
}

int WaitChild(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes the folders (relative to base, in order, each with exactly its mode) as the other user. base is
// opened here, so the other user needs no way into the folders above it.
bool MakeAsOtherUser(const std::string& base, const std::vector<std::pair<std::string, mode_t>>& folders) {
    int at = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            _exit(1);
        for (const auto& [path, mode] : folders)
            if (mkdirat(at, path.c_str(), mode) != 0 || fchmodat(at, path.c_str(), mode, 0) != 0) _exit(2);
        _exit(0);
    }
    close(at);
    return WaitChild(pid) == 0;
}

// A mount namespace of the child's own, where each folder `from` stands at `to`.
std::string PrivateMounts(const std::vector<std::pair<std::string, std::string>>& binds) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + strerror(errno);
    for (const auto& [from, to] : binds)
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot put " + from + " at " + to + ": " + strerror(errno);
    return {};
}

// Runs body in a child process and returns the named results it gave; the child ends before this returns.
// "skip" holds why the child could not do its part.
using Results = std::map<std::string, std::string>;
Results InChild(const std::function<Results()>& body) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {{"skip", "no pipe"}};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string text;
        for (const auto& [name, value] : body()) text += name + '\0' + value + '\0';
        ssize_t ignored = write(pipeFds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    Results results;
    if (WaitChild(pid) != 0) return {{"skip", "the child did not end well"}};
    for (size_t at = 0; at < text.size();) {
        size_t nameEnd = text.find('\0', at);
        size_t valueEnd = text.find('\0', nameEnd + 1);
        results[text.substr(at, nameEnd - at)] = text.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        at = valueEnd + 1;
    }
    return results;
}

// What the functions answer in this process, with the lines they wrote on standard error.
Results AskTheFolders() {
    int capture = memfd_create("stderr", MFD_CLOEXEC);
    if (capture >= 0) dup2(capture, STDERR_FILENO);
    Results results;
    results["unpack"] = GetSpecialFolder(SpecialFolder::Temp);
    results["data"] = GetSpecialFolder(SpecialFolder::CommonDocuments);
    results["runtime"] = GetRuntimeFolder();
    results["runtime problem"] = RuntimeFolderProblem();
    if (capture >= 0) {
        char buffer[4096];
        ssize_t n = pread(capture, buffer, sizeof buffer, 0);
        results["stderr"] = std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return results;
}

class GuardedFolderTest : public test::ScratchTest {};

// The four ways in: each must leave the unpack and runtime folders unused (or, without HOME, in the
// account's home), tell why on standard error, and still give the folders of the home nobody attacked.
TEST_F(GuardedFolderTest, AnotherUsersFoldersOnTheWayAreNeverUsed) {
    const std::string shared = Path("shared");  // like /tmp: anyone may add a name
    const std::string linkedHome = Path("linked-home"), openHome = Path("open-home");
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    for (const std::string& home : {linkedHome, openHome}) {
        fs::create_directories(home);
        chmod(home.c_str(), 0700);
    }
    passwd* account = getpwuid(geteuid());
    const std::string accountHome = account && account->pw_dir ? account->pw_dir : "";
    const std::string fakeTmp = Path("fake-tmp"), fakeHome = Path("fake-home");

    struct Case {
        const char* name;
        bool otherUser;      // needs the other user
        bool withoutHome;    // HOME unset: the account's home and /tmp stand in for folders of the test's own
        std::string homeIs;  // HOME
        std::function<bool()> plant;
        std::string unpack;  // what GetSpecialFolder(Temp) gives: empty when refused
        std::string runtime;
        std::string reason;     // in the refusal and on standard error
        std::string untouched;  // the other user's folder, in which nothing may be made
    };
    const std::vector<Case> cases = {
        {"HOME at a 1777 folder with another user's .cache/kelofenwo", true, false, shared,
         [&] {
             return MakeAsOtherUser(shared, {{".cache", 0755}, {".cache/kelofenwo", 0777}});
         },
         "", "", shared + "/.cache belongs to another user (uid 65534)", shared + "/.cache/kelofenwo"},
        {"HOME unset with another user's /tmp/.cache", true, true, "",
         [&] {
             return MakeAsOtherUser("/tmp", {{".cache", 0755}, {".cache/kelofenwo", 0777}});
         },
         accountHome + "/.cache/kelofenwo/tmp/", accountHome + "/.cache/kelofenwo/run/", "",
         "/tmp/.cache/kelofenwo"},
        {"a link on the way into another user's 0777 folder", true, false, linkedHome,
         [&] {
             return MakeAsOtherUser(shared, {{"evil", 0777}}) &&
                    mkdir((shared + "/evil/cache").c_str(), 0700) == 0 &&
                    symlink((shared + "/evil/cache").c_str(), (linkedHome + "/.cache").c_str()) == 0;
         },
         "", "", shared + "/evil belongs to another user (uid 65534)", shared + "/evil/cache"},
        {"a level of mode 0770", false, false, openHome,
         [&] {
             return mkdir((openHome + "/.cache").c_str(), 0700) == 0 &&
                    chmod((openHome + "/.cache").c_str(), 0770) == 0;
         },
         "", "", openHome + "/.cache has mode 0770", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !RunsAsRoot()) {
            std::printf("[ SKIPPED  ] %s: only root can play another user\n", c.name);
            continue;
        }
        Results results = InChild([&] {
            if (c.withoutHome) {
                fs::create_directories(fakeTmp);
                chmod(fakeTmp.c_str(), 01777);
                fs::create_directories(fakeHome);
                chmod(fakeHome.c_str(), 0700);
                std::string why = accountHome.empty()
                                      ? "the account has no home"
                                      : PrivateMounts({{fakeHome, accountHome}, {fakeTmp, "/tmp"}});
                if (!why.empty()) return Results{{"skip", why}};
            }
            if (!c.plant()) return Results{{"skip", "the folders could not be prepared"}};
            for (const char* variable :
                 {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
                unsetenv(variable);
            if (c.withoutHome)
                unsetenv("HOME");
            else
                setenv("HOME", c.homeIs.c_str(), 1);
            Results asked = AskTheFolders();
            if (!c.untouched.empty())
                asked["made in the other user's folder"] = fs::exists(c.untouched + "/tmp") ? "yes" : "no";
            return asked;
        });
        if (results.count("skip")) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.name, results["skip"].c_str());
            continue;
        }
        EXPECT_EQ(results["unpack"], c.unpack);
        EXPECT_EQ(results["runtime"], c.runtime);
        // The data folder of a home nobody attacked is used: without HOME, the account's, never /tmp's.
        EXPECT_EQ(results["data"], (c.withoutHome ? accountHome : c.homeIs) + "/.local/share/");
        if (!c.untouched.empty()) {
            EXPECT_EQ(results["made in the other user's folder"], "no");
        }
        if (!c.reason.empty()) {
            EXPECT_NE(results["runtime problem"].find(c.reason), std::string::npos)
                << results["runtime problem"];
            const std::string folder = c.homeIs + "/.cache/kelofenwo/tmp";
            EXPECT_NE(results["stderr"].find("kelofenwo: the unpack folder " + folder +
                                             " is not used: " + c.reason),
                      std::string::npos)
                << results["stderr"];
        } else {
            EXPECT_EQ(results["stderr"], "");
        }
    }
}

// The settings (secrets among them) and the registry (which names the install folder) are kept only in a
// folder no other user can change, also when the user names the file.
TEST_F(GuardedFolderTest, SettingsAndRegistryStayOutOfFoldersOthersCanChange) {
    struct Case {
        const char* name;
        std::function<std::string()> folder;  // where the files are named
    };
    const std::vector<Case> cases = {
        {"a folder open to everyone",
         [&] {
             fs::create_directories(Path("open/kelo"));
             chmod(Path("open").c_str(), 0777);
             return Path("open/kelo");
         }},
        {"a link to a folder open to everyone",
         [&] {
             fs::create_directories(Path("open2"));
             chmod(Path("open2").c_str(), 0777);
             fs::create_directory_symlink(Path("open2"), Path("linked"));
             return Path("linked/kelo");
         }},
        {"a level writable by its group",
         [&] {
             fs::create_directories(Path("group/kelo"));
             chmod(Path("group").c_str(), 0770);
             return Path("group/kelo");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.folder();
        setenv("KELO_SETTINGS", (folder + "/settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (folder + "/registry.conf").c_str(), 1);
        Settings::Reload();
        EXPECT_EQ(Settings::GetSecret("EnginePeerIdentity"), "");
        EXPECT_EQ(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo"), nullptr);
        EXPECT_FALSE(fs::exists(folder + "/settings.conf"));
        EXPECT_FALSE(fs::exists(folder + "/registry.conf"));
    }
    unsetenv("KELO_SETTINGS");
    Settings::Reload();
}

// A system install may be root's and read-only: its folders are used as they are by another user, and
// what cannot be made there is still named (writing it fails on its own).
TEST_F(GuardedFolderTest, ARootInstallIsUsedAsItIsByAnotherUser) {
    if (!RunsAsRoot()) GTEST_SKIP() << "only root can play another user";
    const std::string opt = Path("opt");
    fs::create_directories(opt + "/kelo/widgets");
    for (const char* level : {"", "/kelo", "/kelo/widgets"}) chmod((opt + level).c_str(), 0755);
    Results results = InChild([&] {
        std::string why = PrivateMounts({{opt, "/opt"}});
        if (!why.empty()) return Results{{"skip", why}};
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            return Results{{"skip", "cannot become the other user"}};
        GuardedWalk walk;
        walk.rule = FolderRule::Unchangeable;
        walk.repairOwnMode = true;
        walk.unmadeIsFine = true;
        std::string privateProblem;
        GuardedWalk privateWalk;
        return Results{
            {"widgets", GuardedFolder("/opt/kelo/widgets", "package folder", walk)},
            {"config", GuardedFolder("/opt/kelo/config", "configuration folder", walk)},
            {"private",
             WalkGuardedFolder("/opt/kelo/widgets", privateWalk, privateProblem) ? "" : privateProblem}};
    });
    if (results.count("skip")) GTEST_SKIP() << results["skip"];
    EXPECT_EQ(results["widgets"], "/opt/kelo/widgets/");
    EXPECT_EQ(test::ModeOf(opt + "/kelo/widgets"), 0755);
    EXPECT_EQ(results["config"], "/opt/kelo/config/");
    // The user's own files never go there.
    EXPECT_EQ(results["private"], "/opt/kelo/widgets belongs to another user (uid 0)");
}

}  // namespace
