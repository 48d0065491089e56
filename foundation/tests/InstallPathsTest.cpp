/*
 * Checks where the installation's folders are found and created, who may access them, and how the
 * file helpers write, replace and clean up files. Each test gets its own folder and a registry
 * file inside it, named by KELO_REGISTRY. The usual order is to store the install folder in that
 * registry first and construct CInstallPaths afterwards, because an instance reads the value once.
 * The results are then compared with what is really on disk, including modes and the number of
 * entries.
 */
#include "foundation/InstallPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "foundation/FileHelpers.h"
#include "platform/ProgramPath.h"
#include "platform/Registry.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace kelo;

namespace {

class InstallPathsTest : public ::testing::Test {
protected:
    // The process id separates test processes and the counter separates tests within one process.
    // A folder left by an earlier process with the same id is removed first. The registry file
    // does not exist yet, so a test starts without any key.
    void SetUp() override {
        static int counter = 0;
        m_dir = fs::temp_directory_path() /
                ("kelo-ip-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "install");
        setenv("KELO_REGISTRY", (m_dir / "registry.conf").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A failed ASSERT in here ends just this helper; the test that called it goes on and then
    // fails at its own checks.
    void SetInstallDir(const std::string& value) {
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetString("Install_Dir", value));
    }
    std::string Install() const { return (m_dir / "install").string(); }

    fs::path m_dir;
};

// A separator is added only where none stands: a path ending in "/" or in a backslash is returned
// as stored.
TEST_F(InstallPathsTest, InstallFolderComesFromTheRegistryWithATrailingSeparator) {
    struct Case {
        std::string stored;
        std::string expected;
    } cases[] = {
        {Install(), Install() + "/"},
        {Install() + "/", Install() + "/"},
        {"C:\\Prog\\", "C:\\Prog\\"},
    };
    for (const Case& c : cases) {
        SetInstallDir(c.stored);
        CInstallPaths paths;
        EXPECT_EQ(std::string(paths.GetInstallFolder()), c.expected) << c.stored;
    }
}

// The blocks build on one another in the same registry file: first no key, then a key without a
// value, then an empty value. Another order would leave the earlier states untested.
TEST_F(InstallPathsTest, FallsBackToTheProgramFolder) {
    const std::string program = GetProgramFolder();
    {
        CInstallPaths paths;  // no key at all
        EXPECT_EQ(std::string(paths.GetInstallFolder()), program);
    }
    {
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        CInstallPaths paths;  // the key without the value
        EXPECT_EQ(std::string(paths.GetInstallFolder()), program);
    }
    {
        SetInstallDir("");
        CInstallPaths paths;  // an empty value would make every path relative
        EXPECT_EQ(std::string(paths.GetInstallFolder()), program);
        EXPECT_TRUE(paths.InstallFolderExists());
    }
    {
        SetInstallDir(Install());
        // The file cannot be written: the key does not open for writing, so the value is not used.
        std::ofstream(m_dir / "blocker") << "x";
        // Nothing can be created or opened below a regular file, whatever rights the process has,
        // so this also works for root, whom file modes would not stop.
        setenv("KELO_REGISTRY", (m_dir / "blocker" / "registry.conf").c_str(), 1);
        CInstallPaths paths;
        EXPECT_EQ(std::string(paths.GetInstallFolder()), program);
    }
}

TEST_F(InstallPathsTest, FoldersAreMadeBelowTheInstallFolder) {
    SetInstallDir(Install());
    CInstallPaths paths;
    EXPECT_TRUE(paths.InstallFolderExists());
    std::string out;
    // The getters create the folder besides returning its path, which is what the directory checks
    // below rely on.
    paths.GetTempFolder(out);
    EXPECT_EQ(out, Install() + "/tmp/");
    paths.GetWidgetsFolder(out);
    EXPECT_EQ(out, Install() + "/widgets/");
    paths.GetConfigFolder(out);
    EXPECT_EQ(out, Install() + "/config/");
    paths.GetUserWidgetsFolder(out, "u1");
    EXPECT_EQ(out, Install() + "/usr/u1/widgets/");
    for (const char* made : {"tmp", "widgets", "config", "usr/u1/widgets"})
        EXPECT_TRUE(fs::is_directory(m_dir / "install" / made)) << made;

    // Registry read once per instance: a later change is not seen by this one.
    SetInstallDir((m_dir / "other").string());
    EXPECT_EQ(std::string(paths.GetInstallFolder()), Install() + "/");
}

TEST_F(InstallPathsTest, UnsafeOrEmptyUserIdsMakeNothing) {
    SetInstallDir(Install());
    CInstallPaths paths;
    // The preset value shows that a refused id clears the output instead of leaving it as it was.
    std::string out = "x";
    paths.GetUserWidgetsFolder(out, nullptr);
    EXPECT_EQ(out, "");
    const char* refused[] = {"", ".", "..", "../../etc", "a/b", "a\\b", "a..b", "new\nline", "tab\t", "\x7f"};
    for (const char* id : refused) {
        out = "x";
        paths.GetUserWidgetsFolder(out, id);
        EXPECT_EQ(out, "") << id;
    }
    // Not even the parent folder may be made for a refused id. The "etc" check belongs to
    // "../../etc": from install/usr it climbs two levels and would end in m_dir.
    EXPECT_FALSE(fs::exists(m_dir / "install" / "usr"));
    EXPECT_FALSE(fs::exists(m_dir / "etc"));
    paths.GetUserWidgetsFolder(out, "user.name@example-1");
    EXPECT_EQ(out, Install() + "/usr/user.name@example-1/widgets/");
}

TEST_F(InstallPathsTest, FoldersOfTheInstallTreeArePrivate) {
    // Under this mask an ordinary mkdir would give 0755, so finding 0700 below shows that the mode
    // is restricted on purpose. The mask belongs to the whole process and is restored at the end.
    const mode_t saved = umask(022);
    fs::create_directories(m_dir / "install" / "widgets");
    fs::permissions(m_dir / "install" / "widgets", fs::perms(0755));  // made by an earlier version
    SetInstallDir(Install());
    CInstallPaths paths;
    std::string out;
    paths.GetTempFolder(out);
    paths.GetWidgetsFolder(out);
    paths.GetConfigFolder(out);
    paths.GetUserWidgetsFolder(out, "u1");
    // Includes "usr" and "usr/u1", which no getter returns by themselves: the levels in between
    // must be private too.
    for (const char* made : {"tmp", "widgets", "config", "usr", "usr/u1", "usr/u1/widgets"})
        EXPECT_EQ(test::ModeOf((m_dir / "install" / made).string()), 0700) << made;
    umask(saved);
}

// A folder of the tree that another user could change is not used: the getter gives nothing, and nothing
// is made inside it.
TEST_F(InstallPathsTest, FoldersOtherUsersCouldChangeAreNotUsed) {
    SetInstallDir(Install());
    const fs::path install = m_dir / "install";
    // For each case, spoil prepares the bad folder, folder calls the getter and returns its
    // output, and inside is checked to be still empty afterwards. All cases share one install
    // tree, so each must spoil a different part of it.
    struct Case {
        const char* name;
        bool asRoot;  // only root can hand a folder to another user
        std::function<void()> spoil;
        std::function<std::string(CInstallPaths&)> folder;
        fs::path inside;  // where nothing may be made
    };
    // Turns a getter into a function that returns its output, so that the table can hold all
    // getters alike. The member pointer is captured by copy because the parameter is gone once
    // this lambda returns.
    auto get = [](void (CInstallPaths::*getter)(std::string&)) {
        return [getter](CInstallPaths& paths) {
            std::string out = "x";
            (paths.*getter)(out);
            return out;
        };
    };
    const std::vector<Case> cases = {
        {"config open to everyone", false,
         [&] {
             fs::create_directories(install / "config");
             // A separate chmod is needed because the umask would remove write permission from the
             // mode given at creation.
             chmod((install / "config").c_str(), 0777);
         },
         get(&CInstallPaths::GetConfigFolder), install / "config"},
        {"tmp a link into a folder everyone may change", false,
         [&] {
             fs::create_directories(m_dir / "open");
             chmod((m_dir / "open").c_str(), 0777);
             // The link itself lies in the install folder, but anything made through it would land
             // in "open", so that is the folder checked for being empty.
             fs::create_directory_symlink(m_dir / "open", install / "tmp");
         },
         get(&CInstallPaths::GetTempFolder), m_dir / "open"},
        {"widgets of another user", true,
         [&] {
             fs::create_directories(install / "widgets");
             chown((install / "widgets").c_str(), 65534, 65534);
         },
         get(&CInstallPaths::GetWidgetsFolder), install / "widgets"},
        {"usr of another user", true,
         [&] {
             fs::create_directories(install / "usr");
             chown((install / "usr").c_str(), 65534, 65534);
         },
         [](CInstallPaths& paths) {
             std::string out = "x";
             paths.GetUserWidgetsFolder(out, "u1");
             return out;
         },
         install / "usr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root the chown would fail, leaving a folder that the getter rightly accepts, and
        // the case would fail for no reason.
        if (c.asRoot && geteuid() != 0) continue;
        c.spoil();
        CInstallPaths paths;
        // The getter starts from "x", so an empty result means that it cleared the output.
        EXPECT_EQ(c.folder(paths), "");
        EXPECT_TRUE(fs::is_empty(c.inside));
    }
}

// A save writes beside its target and renames; what an interrupted writer left is recognised by the
// writer's process id and removed at the next start, while the work of a running writer stays.
TEST_F(InstallPathsTest, AtomicWritesAndTheirLeftovers) {
    const std::string target = (m_dir / "list.xml").string();
    // Counts the direct entries of m_dir without descending, so a temporary left beside the target
    // shows up as one more.
    auto entries = [this] { return std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()); };
    const auto before = entries();
    ASSERT_EQ(WriteFileAtomically(target, "one"), 0);
    EXPECT_EQ(test::ReadFile(target), "one");
    // 0600 is the mode when none is given; the next write shows that a mode passed in also applies
    // when the target already exists.
    EXPECT_EQ(test::ModeOf(target), 0600);
    ASSERT_EQ(WriteFileAtomically(target, "two", 0644), 0);
    EXPECT_EQ(test::ReadFile(target), "two");
    EXPECT_EQ(test::ModeOf(target), 0644);
    EXPECT_NE(WriteFileAtomically((m_dir / "no" / "folder").string(), "x"), 0);
    fs::create_directories(m_dir / "taken");
    EXPECT_NE(WriteFileAtomically((m_dir / "taken").string(), "x"), 0);  // a folder stands there
    {
        // The limit holds for this block. The five bytes of "three" do not fit into two, so the
        // write fails midway, and the checks after it show that the old content survives and no
        // temporary remains.
        test::FileSizeLimit full(2);
        EXPECT_EQ(WriteFileAtomically(target, "three"), EFBIG);
    }
    EXPECT_EQ(test::ReadFile(target), "two");
    EXPECT_EQ(entries(), before + 2);  // the list and the folder in the way: nothing else

    // A writer that ends (killed) between creating its temporaries and renaming them.
    pid_t child = fork();
    // The child must not use ASSERT or EXPECT, since its results would not reach the parent; it
    // reports through its exit status instead.
    if (child == 0) {
        std::string file, folder;
        int fd = CreateTemporaryFile(target, 0600, file);
        bool made = fd >= 0 && CreateTemporaryFolder((m_dir / "unpack").string(), folder);
        if (made) test::WriteFile(folder + "/page.html", "x");
        // _exit skips destructors and exit handlers, so the child neither tidies up nor runs the
        // test framework's own shutdown code.
        _exit(made ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child. Until then its process id would still be taken, and its
    // leftovers could pass for those of a running writer.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    std::string ours;
    // This temporary carries the id of the test process itself, which is still running, so the
    // cleanup has to leave it alone.
    int fd = CreateTemporaryFile(target, 0600, ours);
    ASSERT_GE(fd, 0);
    close(fd);
    test::WriteFile((m_dir / "list.xml.backup").string(), "foreign");
    // The six are the target, "taken", the child's file and folder, our own temporary and the
    // backup file.
    EXPECT_EQ(entries(), before + 6);
    // Two entries go: the child's file and its folder, the latter although it holds page.html. The
    // backup shares the target's name as a prefix but is no temporary, so it stays.
    EXPECT_EQ(RemoveStaleTemporaries(m_dir.string()), 2);
    EXPECT_TRUE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(m_dir / "list.xml.backup"));
    EXPECT_EQ(entries(), before + 4);
    EXPECT_EQ(RemoveStaleTemporaries((m_dir / "missing").string()), 0);
}

TEST_F(InstallPathsTest, MissingInstallFolderIsReported) {
    SetInstallDir((m_dir / "missing").string());
    CInstallPaths paths;
    EXPECT_FALSE(paths.InstallFolderExists());
    // A path that exists but is a regular file does not count as an install folder either.
    std::ofstream(m_dir / "plain") << "x";
    SetInstallDir((m_dir / "plain").string());
    CInstallPaths onFile;
    EXPECT_FALSE(onFile.InstallFolderExists());
}

TEST_F(InstallPathsTest, FileHelpers) {
    std::string folder = (m_dir / "install").string();
    std::string file = (m_dir / "file.txt").string();
    std::ofstream(file) << "x";
    EXPECT_TRUE(FileExists(file.c_str()));
    EXPECT_TRUE(FileExists(folder.c_str()));
    // No shell expands the pattern here, so FileExists itself has to match the wildcard against
    // the folder's entries.
    EXPECT_TRUE(FileExists((m_dir / "*.txt").c_str()));
    EXPECT_FALSE(FileExists((m_dir / "*.png").c_str()));
    EXPECT_FALSE(FileExists((m_dir / "missing").c_str()));
    EXPECT_FALSE(FileExists(nullptr));

    // Three answers: 1 for a regular file, 0 for something else that exists, and -1 when nothing
    // is there.
    EXPECT_EQ(IsPlainFile(file.c_str()), 1);
    EXPECT_EQ(IsPlainFile(folder.c_str()), 0);
    EXPECT_EQ(IsPlainFile((m_dir / "missing").c_str()), -1);

    // The result is 1 when the folder exists afterwards, whether found or made. A file in the way
    // gives 0, and so does "no/such/levels", because missing parents are not created.
    struct Case {
        const char* path;
        int result;
    } cases[] = {{"", 0}, {"install", 1}, {"file.txt", 0}, {"fresh", 1}, {"no/such/levels", 0}};
    for (const Case& c : cases) {
        // The empty path is passed as it is; joined to m_dir it would name m_dir itself, which
        // exists.
        std::string path = *c.path ? (m_dir / c.path).string() : std::string();
        EXPECT_EQ(EnsureFolder(path.c_str()), c.result) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(m_dir / "fresh"));
    EXPECT_EQ(EnsureFolder(nullptr), 0);
    // The user's tree is private: made so, or made so again.
    EXPECT_EQ(test::ModeOf((m_dir / "fresh").string()), 0700);
    // Opens the existing folder to others first, so that the next call has something to tighten.
    fs::permissions(m_dir / "install", fs::perms(0755));
    EXPECT_EQ(EnsureFolder((m_dir / "install").c_str()), 1);
    EXPECT_EQ(test::ModeOf((m_dir / "install").string()), 0700);

    EXPECT_GT(GetDiskFreeBytes(folder.c_str()), 0u);
    EXPECT_GT(GetDiskFreeBytes((m_dir / "not" / "yet").c_str()), 0u);  // the nearest existing parent counts
    EXPECT_EQ(GetDiskFreeBytes(""), 0u);
}

}  // namespace
