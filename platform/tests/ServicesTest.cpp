// The smaller services of the layer: names, folders, loading, versions, programs, processes, hot keys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/DynamicLibrary.h"
#include "platform/ProcessList.h"
#include "platform/ProgramPath.h"
#include "platform/RegisteredMessage.h"
#include "platform/RuntimeFolder.h"
#include "platform/Shell.h"
#include "platform/VersionMarker.h"

using namespace kelo;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened reads as an empty string, which the polling loop for
// the opened address relies on.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The same name gives the same number from 0xC000 to 0xFFFF, case matters, and an empty name gives
// 0. The hash is folded into the 0x4000 numbers of that range: for TaskbarCreated the remainder is
// 0x2397, so the result is 0xE397.
TEST(RegisteredMessageTest, NumbersAreStableAndInRange) {
    const std::string names[] = {"KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}", "TaskbarCreated", "a",
                                 "A"};
    for (const std::string& name : names) {
        UINT id = RegisterWindowMessage(name);
        EXPECT_GE(id, 0xC000u) << name;
        EXPECT_LE(id, 0xFFFFu) << name;
        EXPECT_EQ(id, RegisterWindowMessage(name)) << name;
    }
    EXPECT_NE(RegisterWindowMessage("a"), RegisterWindowMessage("A"));
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    // Fixed across builds, since other processes compute it on their own (FNV-1a of the bytes).
    EXPECT_EQ(RegisterWindowMessage("TaskbarCreated"), 0xC000u + (0x7A15E397u % 0x4000u));
}

class FolderTest : public test::ScratchTest {};

// With XDG_RUNTIME_DIR set, a folder of ours with loose permissions is repaired on the next call,
// but a link in its place is refused. Refusal is an empty string, and callers must check for it
// before adding a file name.
TEST_F(FolderTest, RuntimeFolderIsPrivate) {
    std::string folder = GetRuntimeFolder();
    EXPECT_EQ(folder, Path("run/kelofenwo/"));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Loosened by someone: made private again.
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(GetRuntimeFolder(), folder);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted in its place is refused.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(Path("elsewhere"));
    std::filesystem::create_directory_symlink(Path("elsewhere"), Path("run/kelofenwo"));
    EXPECT_EQ(GetRuntimeFolder(), "");
}

// Without XDG_RUNTIME_DIR the folder lies where no other user can make or replace it, and anything not
// as it must be is refused with a reason, never repaired.
TEST_F(FolderTest, RuntimeFolderWithoutTheVariableIsGuarded) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string folder = Path("cache/kelofenwo/run/");
    EXPECT_EQ(GetRuntimeFolder(), folder);
    EXPECT_EQ(RuntimeFolderProblem(), "");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One way to make the folder unacceptable, the step that undoes it, and a piece of the reason
    // that must be reported.
    struct Case {
        const char* name;
        std::function<void()> spoil, mend;
        const char* reason;
    };
    // Without the closing slash, unlike folder above: rename, remove and the creation of a link
    // have to act on the entry itself, and a closing slash would make the system follow a link.
    const std::string run = Path("cache/kelofenwo/run");
    const std::string cache = Path("cache");
    const std::string kelo = Path("cache/kelofenwo");
    std::vector<Case> cases = {
        {"open to others", [&] { chmod(run.c_str(), 0755); }, [&] { chmod(run.c_str(), 0700); }, "mode 0755"},
        {"a parent others may change", [&] { chmod(cache.c_str(), 0777); },
         [&] { chmod(cache.c_str(), 0700); }, "mode 0777"},
        {"a link in its place",
         [&] {
             // The folder moved aside keeps its owner and its mode 0700, so the link alone is what
             // gets refused.
             std::filesystem::rename(run, Path("moved"));
             std::filesystem::create_directory_symlink(Path("moved"), run);
         },
         [&] {
             std::filesystem::remove(run);
             std::filesystem::rename(Path("moved"), run);
         },
         "is not a folder"},
    };
    if (getuid() == 0) {  // only root can hand a folder to another user
        cases.push_back({"another user's", [&] { chown(run.c_str(), 12345, 12345); },
                         [&] { chown(run.c_str(), 0, 0); }, "belongs to another user (uid 12345)"});
        // A link on the way that another user could point elsewhere at any time.
        cases.push_back({"another user's link on the way",
                         [&] {
                             std::filesystem::rename(kelo, Path("elsewhere"));
                             std::filesystem::create_directory_symlink(Path("elsewhere"), kelo);
                             // lchown changes the owner of the link itself; chown would follow it
                             // and change the folder behind it.
                             lchown(kelo.c_str(), 12345, 12345);
                         },
                         [&] {
                             std::filesystem::remove(kelo);
                             std::filesystem::rename(Path("elsewhere"), kelo);
                         },
                         "is a link of another user (uid 12345)"});
    }
    // Every case begins and ends with a sound folder, so each refusal has just one cause. The
    // check after mend also shows that a refusal is not remembered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(GetRuntimeFolder(), "");
        EXPECT_NE(RuntimeFolderProblem().find(c.reason), std::string::npos) << RuntimeFolderProblem();
        c.mend();
        EXPECT_EQ(GetRuntimeFolder(), folder);
    }
    // A parent that others may write to is fine when it is sticky (like /tmp) and ours below it.
    chmod(cache.c_str(), 01777);
    EXPECT_EQ(GetRuntimeFolder(), folder);
}

// The result is a single path component. Slashes, backslashes and spaces become percent codes, as
// in a%2F..%2Fb, while dots inside a name may stay. The name .. and the empty name would not work
// as file names and get a leading percent sign.
TEST_F(FolderTest, ObjectNamesBecomeSafeFileNames) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}",
         "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}"},
        {"a/../b", "a%2F..%2Fb"},
        {"..", "%.."},
        {"", "%"},
        {"Global\\x y", "Global%5Cx%20y"},
    };
    for (const Case& c : cases) EXPECT_EQ(NameToFileName(c.name), c.file) << c.name;
}

TEST_F(FolderTest, SpecialFoldersAndTheAutostartEntry) {
    EXPECT_EQ(GetSpecialFolder(SpecialFolder::CommonDocuments), Path("data/"));
    std::string temp = GetSpecialFolder(SpecialFolder::Temp);
    EXPECT_EQ(temp, Path("cache/kelofenwo/tmp/"));
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string autostart = GetAutostartFolder();
    EXPECT_EQ(autostart, Path("config/autostart/"));
    // The target holds a space, quotes, a dollar and a percent sign, each of which needs care in
    // the Exec line of a desktop entry.
    ASSERT_TRUE(CreateShortcut("/opt/kelo \"fenwo\"/$HOME/100%/KeloFenwo", autostart + "KeloFenwo.desktop"));
    std::string entry = ReadFile(autostart + "KeloFenwo.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=KeloFenwo\n"), std::string::npos) << entry;
    // Two layers of escaping show here. Quoting puts a backslash before the quote and the dollar,
    // and the string rules of the format double that backslash, so the file holds two of them. The
    // percent sign is doubled because a single one starts a field code.
    EXPECT_NE(entry.find("\nExec=\"/opt/kelo \\\\\"fenwo\\\\\"/\\\\$HOME/100%%/KeloFenwo\"\n"),
              std::string::npos)
        << entry;
    // Path is the program's folder as a plain string: no quoting, no doubled percent sign and no
    // closing slash.
    EXPECT_NE(entry.find("\nPath=/opt/kelo \"fenwo\"/$HOME/100%\n"), std::string::npos) << entry;
}

TEST_F(FolderTest, ProgramsStartWithoutAShellAndAddressesOpenOnlyForTheWeb) {
    // The program's own exit status comes back; -1 means that nothing could be started, also for
    // an empty argument list.
    EXPECT_EQ(SpawnAndWait({"sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(SpawnAndWait({"/nonexistent/program"}), -1);
    EXPECT_EQ(SpawnAndWait({}), -1);
    // An argument is one argument, whatever it holds.
    std::string out = Path("args");
    // The shell takes the first argument after the script as $0, the output file, and the other
    // three as "$@". Each is printed with a bar behind it, so a split or expanded argument would
    // change the text.
    EXPECT_EQ(SpawnAndWait({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(id)", ";x"}), 0);
    EXPECT_EQ(ReadFile(out), "a b|$(id)|;x|");
    // Nothing but the standard descriptors is handed down (a listening socket of ours, for one).
    int inherited = open("/dev/null", O_RDONLY);
    // Opened without the close-on-exec flag, so the child would inherit it unless the spawning
    // code prevents that. It must lie above 2 to be told apart from the standard descriptors.
    ASSERT_GT(inherited, 2);
    std::string fds = Path("fds");
    EXPECT_EQ(SpawnAndWait({"sh", "-c", "ls /proc/$$/fd > \"$0\"", fds}), 0);
    EXPECT_EQ(ReadFile(fds).find(std::to_string(inherited) + "\n"), std::string::npos) << ReadFile(fds);
    close(inherited);

    // The child gets no blocked signals and default SIGPIPE handling from us.
    sigset_t block, saved;
    // Blocked signals and ignored ones both survive an exec. SIGTERM is blocked and SIGPIPE
    // ignored here so that a child that merely inherited them would show it.
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    auto previousPipe = signal(SIGPIPE, SIG_IGN);
    // The spawned program reads its own status: a shell would show its own mask, which it changes itself.
    std::string status = Path("status");
    EXPECT_EQ(SpawnAndWait({"cp", "/proc/self/status", status}), 0);
    std::string text = ReadFile(status);
    // Reads the hexadecimal mask behind the given name. When the line is missing it returns all
    // bits set, so the checks below fail instead of passing by accident.
    auto mask = [&](const std::string& name) {
        size_t at = text.find(name + ":");
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << text;
    // Signal n is bit n - 1 of the mask; for SIGPIPE, 13 on Linux, that is 0x1000.
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << text;
    // Both settings belong to the test process or thread and would carry over into later tests.
    signal(SIGPIPE, previousPipe);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    // A stand-in xdg-open first in PATH records what it is given.
    std::filesystem::create_directories(Path("bin"));
    std::string opener = Path("bin/xdg-open");
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before it is first run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << Path("opened") << "\"\n";
    chmod(opener.c_str(), 0755);
    std::string path = getenv("PATH");
    setenv("PATH", (Path("bin") + ":" + path).c_str(), 1);
    // web is what IsWebAddress must say and opens what OpenUrl must do. They differ for mail
    // addresses, which open without being web addresses. The scheme is matched without regard to
    // case, a mailto with nothing behind it is refused, and so is an address with a line break.
    struct Case {
        const char* url;
        bool web;
        bool opens;
    } cases[] = {{"file:///etc/passwd", false, false},
                 {"javascript:alert(1)", false, false},
                 {"--help", false, false},
                 {"http://a/\nb", false, false},
                 {"HTTPS://example.org/x?a=b&c", true, true},
                 {"mailto:", false, false},
                 {"mailto:x@y", false, true},
                 {"MAILTO:x@y?subject=a", false, true},
                 {"mailto:x@y\r\nbcc:z", false, false}};
    for (const Case& c : cases) {
        // Removed each time, so that the text of an earlier address cannot pass for this one's.
        std::filesystem::remove(Path("opened"));
        EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
        EXPECT_EQ(OpenUrl(c.url), c.opens) << c.url;
        if (c.opens) {
            // The opener may still be running when OpenUrl returns, so its file is polled for up
            // to 10 seconds.
            for (int i = 0; i < 1000 && ReadFile(Path("opened")).empty(); ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(ReadFile(Path("opened")), c.url);
        }
    }
    setenv("PATH", path.c_str(), 1);
}

// A .dll becomes lib plus the name plus .so, an .exe loses its ending, and backslashes turn into
// slashes. The ending matches in either case, a drive letter stays as it is, and a name already in
// native form is left alone.
TEST(DynamicLibraryTest, WindowsNamesMapToTheProgramFolder) {
    struct Case {
        const char* windows;
        const char* native;
    } cases[] = {{"Vorra.dll", "libVorra.so"},
                 {"C:\\x\\NPPontek.DLL", "C:/x/libNPPontek.so"},
                 {"/opt/kelo/KeloWidget.exe", "/opt/kelo/KeloWidget"},
                 {"libfoo.so", "libfoo.so"}};
    for (const Case& c : cases) EXPECT_EQ(NativeModuleName(c.windows), c.native) << c.windows;

    auto module = DynamicLibrary::Load("KeloTestModule.dll");
    ASSERT_TRUE(module) << DynamicLibrary::LastError();
    // A bare name is looked up beside the running program, so the test module has to be built into
    // that folder.
    EXPECT_EQ(module->Path(), GetProgramFolder() + "libKeloTestModule.so");
    // The cast must match the exported function's real signature, since a symbol looked up by name
    // carries no type.
    auto answer = reinterpret_cast<int (*)()>(module->GetProcAddress("KeloTestAnswer"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(module->GetProcAddress("Missing"), nullptr);
    EXPECT_EQ(DynamicLibrary::Load("Missing.dll"), nullptr);
    EXPECT_FALSE(DynamicLibrary::LastError().empty());
}

// Two binaries in the same folder must yield different versions. The texts are exact, so they have
// to change along with the version set in each binary. A file without a marker, a missing file and
// a folder all report false.
TEST(VersionMarkerTest, EachBinaryCarriesItsOwnVersion) {
    std::string text;
    EXPECT_TRUE(ReadFileVersionMarker(GetProgramFolder() + "libKeloTestModule.so", text));
    EXPECT_EQ(text, "2, 0, 1, 5");
    EXPECT_TRUE(ReadFileVersionMarker(GetProgramFolder() + "libKeloPlatform.so", text));
    EXPECT_EQ(text, "6, 10, 360, 0");
    EXPECT_FALSE(ReadFileVersionMarker("/bin/sh", text));
    EXPECT_FALSE(ReadFileVersionMarker("/nonexistent", text));
    EXPECT_FALSE(ReadFileVersionMarker("/tmp", text));
}

TEST(ProcessListTest, FindsAndEndsProcessesByName) {
    // The program folder ends in a slash, so cutting off its length leaves just the file name.
    std::string self = GetProgramPath().substr(GetProgramFolder().size());
    // Searching by name ignores an .exe ending in either case, so callers can keep using Windows
    // names.
    auto found = FindProcessesByName(self + ".EXE");
    EXPECT_NE(std::find(found.begin(), found.end(), getpid()), found.end());
    // By path: only the program file itself counts, not one of the same name elsewhere.
    found = FindProcessesByPath(GetProgramPath());
    EXPECT_NE(std::find(found.begin(), found.end(), getpid()), found.end());
    EXPECT_TRUE(FindProcessesByPath("/nonexistent/" + self).empty());

    pid_t child = fork();
    if (child == 0) {
        execlp("sleep", "sleep", "30", nullptr);
        // Reached only when exec fails; _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    bool seen = false;
    // Until the exec takes effect the child still carries the name of the test program, so the
    // search is repeated for up to 2 seconds.
    for (int i = 0; i < 200 && !seen; ++i) {
        auto sleepers = FindProcessesByName("SLEEP.EXE");
        seen = std::find(sleepers.begin(), sleepers.end(), child) != sleepers.end();
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    // A plain expectation and not an assertion, so that the child is still ended and reaped when
    // it was not found.
    EXPECT_TRUE(seen);
    EXPECT_TRUE(TerminateProcess(child));
    int status = 0;
    // Reaping comes before the second TerminateProcess: an ended child keeps its process id until
    // it is waited for, and only then is there nothing left to signal.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(TerminateProcess(child));
    EXPECT_FALSE(IsProcessRunning("no-such-program.exe"));
}

}  // namespace
