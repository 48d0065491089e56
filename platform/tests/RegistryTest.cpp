/*
 * Exercises a registry kept in one text file, whose path comes from the environment and lies in a
 * scratch folder for each test. Keys are opened or created by root and path, and values are then
 * read and written through the key object, which works on the file's present content and not on a
 * copy from when it was opened. Later tests tamper with the file between calls, through its mode,
 * owner, size limit or leftovers, and check both the return values and what remains on disk.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace kelo;

namespace {

class RegistryTest : public test::ScratchTest {
protected:
    // The raw file, to compare its bytes before and after a failed write. A file that cannot be
    // opened gives an empty string.
    std::string FileText() {
        std::ifstream in(RegistryKey::FilePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(RegistryTest, ValuesRoundTripAndKeysIgnoreCase) {
    EXPECT_EQ(RegistryKey::FilePath(), Path("registry.conf"));
    // Opening never creates: the key is missing until Create makes it.
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ), nullptr);
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key);
    // Holds characters that could be taken for the file's own syntax: an equals sign, a backslash,
    // a line break, brackets and a hash. Unescaped, the line break alone would split the value in
    // two.
    const std::string odd = "/opt/kelo fenwo/=x\\y\nnext [z] #w";
    EXPECT_TRUE(key->SetString("Install_Dir", odd));
    EXPECT_TRUE(key->SetString("#odd=name", "v"));

    auto reader = RegistryKey::Open(HKEY_LOCAL_MACHINE, "software\\kelo\\kelofenwo", KEY_READ);
    ASSERT_TRUE(reader);
    std::string value;
    EXPECT_TRUE(reader->QueryString("install_dir", value));
    EXPECT_EQ(value, odd);
    EXPECT_TRUE(reader->QueryString("#odd=name", value));
    EXPECT_EQ(value, "v");
    EXPECT_FALSE(reader->QueryString("Current_UID", value));
    EXPECT_FALSE(reader->SetString("Current_UID", "u1"));  // opened for reading only

    // The parent key exists through its sub-key; the other root is separate.
    auto parent = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(parent);
    EXPECT_TRUE(parent->OpenSubKey("KeloFenwo", KEY_READ));
    EXPECT_FALSE(parent->OpenSubKey("Missing", KEY_READ));
    EXPECT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "SOFTWARE\\Kelo", KEY_READ), nullptr);
    // A path matches by whole components, so the leading part of a name, Kel for Kelo, is not a
    // key.
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kel", KEY_READ), nullptr);

    EXPECT_TRUE(key->DeleteValue("INSTALL_DIR"));
    // reader was opened before the deletion, yet no longer finds the value, so keys see each
    // other's changes at once.
    EXPECT_FALSE(reader->QueryString("Install_Dir", value));
}

// {A} and {AB} begin with nearly the same text, so a deletion by plain prefix without regard to
// where a component ends could take too much. Each key stores its own path as its default value,
// to show afterwards which one survived.
TEST_F(RegistryTest, DeletingATreeTakesItsSubKeysAndNothingBeside) {
    for (const char* path :
         {"SOFTWARE\\Classes\\CLSID\\{A}", "SOFTWARE\\Classes\\CLSID\\{A}\\InprocServer32",
          "SOFTWARE\\Classes\\CLSID\\{A}\\MiscStatus\\1", "SOFTWARE\\Classes\\CLSID\\{AB}"}) {
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, path);
        ASSERT_TRUE(key && key->SetString("", path));
    }
    EXPECT_TRUE(RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, "software\\classes\\clsid\\{a}"));
    EXPECT_FALSE(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{A}", KEY_READ));
    // MiscStatus was never created by name; it existed only as the parent of MiscStatus\1 and must
    // vanish with it.
    EXPECT_FALSE(
        RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{A}\\MiscStatus", KEY_READ));
    auto beside = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{AB}", KEY_READ);
    std::string value;
    ASSERT_TRUE(beside && beside->QueryString("", value));  // the default value has the empty name
    EXPECT_EQ(value, "SOFTWARE\\Classes\\CLSID\\{AB}");
    EXPECT_FALSE(RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{A}"));
    // An empty path would mean the whole root and is refused; the SOFTWARE key is still there
    // afterwards.
    EXPECT_FALSE(RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, ""));
    EXPECT_TRUE(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_READ));
}

// The limit counts a terminating zero as a C buffer would: with 260, a value of 259 characters
// fits and one of 260 does not. A value that is too long is not cut short; the call fails and the
// output string keeps its old content.
TEST_F(RegistryTest, ReadsAreLimitedToTheBufferSize) {
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key);
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{0, true}, {259, true}, {260, false}, {1000, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(key->SetString("v", std::string(c.length, 'a')));
        std::string out = "unchanged";
        EXPECT_EQ(key->QueryString("v", out, 260), c.fits) << c.length;
        EXPECT_EQ(out, c.fits ? std::string(c.length, 'a') : "unchanged");
    }
}

TEST_F(RegistryTest, OpeningForWritingFailsWhenTheFileCannotBeWritten) {
    // A file in place of the folder: nobody, not even root, can write there.
    std::ofstream(Path("blocker")) << "x";
    // The variable is read again on later calls, so changing it in the middle of a test redirects
    // the registry.
    setenv("KELO_REGISTRY", Path("blocker/registry.conf").c_str(), 1);
    EXPECT_EQ(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo"), nullptr);
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo", KEY_READ | KEY_SET_VALUE), nullptr);

    if (getuid() != 0) {  // permission bits bind everyone but root
        setenv("KELO_REGISTRY", Path("registry.conf").c_str(), 1);
        ASSERT_TRUE(RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo"));
        chmod(Path("registry.conf").c_str(), 0400);
        // Mode 0400 lets the owner read, so only the request for write access is turned down,
        // already at opening and not at the first write.
        EXPECT_TRUE(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo", KEY_READ));
        EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo", KEY_READ | KEY_SET_VALUE), nullptr);
    }
}

// Two different answers to a file that others can reach: a loose mode on our own file is tightened
// from 0644 to 0600 during the read, which still succeeds, while a file owned by someone else is
// refused.
TEST_F(RegistryTest, FileOthersCanReachIsMadePrivateOrNotRead) {
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key && key->SetString("Install_Dir", "/opt/kelo"));
    chmod(RegistryKey::FilePath().c_str(), 0644);
    std::string value;
    EXPECT_TRUE(key->QueryString("Install_Dir", value));
    EXPECT_EQ(value, "/opt/kelo");
    struct stat st {};
    ASSERT_EQ(stat(RegistryKey::FilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (geteuid() != 0) return;  // giving a file to another user needs root
    ASSERT_EQ(chown(RegistryKey::FilePath().c_str(), 65534, 65534), 0);
    // Root could read this file despite its owner, so the refusal comes from an ownership check
    // and not from the system.
    EXPECT_FALSE(key->QueryString("Install_Dir", value)) << "a file another user owns is not read";
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ), nullptr);
}

// SIGXFSZ would end the process by default; ignored, it lets the write fail with an error instead.
// The new content of 100000 bytes cannot fit under the 4096-byte limit.
TEST_F(RegistryTest, AnInterruptedWriteLeavesTheOldValue) {
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString("Install_Dir", "/old"));
    std::string before = FileText();

    // The write of the new file is cut short by the file-size limit.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = key->SetString("Install_Dir", std::string(100000, 'n'));
    // Restored before any check, since the limit applies to each file this process writes, test
    // output included.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(written);
    // The file is unchanged byte for byte, so new content must not be written over the old file in
    // place.
    EXPECT_EQ(FileText(), before);
    std::string value;
    EXPECT_TRUE(key->QueryString("Install_Dir", value));
    EXPECT_EQ(value, "/old");
    for (auto& entry : std::filesystem::directory_iterator(m_dir))  // no temporary file left behind
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(RegistryTest, TheNextWriteRemovesWhatAKilledWriterLeft) {
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key);
    // Half a file under a temporary name, as a writer killed in mid-write would leave it. It must
    // neither be read as the registry nor stay after the next successful write.
    std::ofstream(RegistryKey::FilePath() + ".tmp4242-4243") << "# KeloFenwo registry\n[HKLM\\SOFT";
    ASSERT_TRUE(key->SetString("Install_Dir", "/new"));
    for (auto& entry : std::filesystem::directory_iterator(m_dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    std::string value;
    EXPECT_TRUE(key->QueryString("Install_Dir", value));
    EXPECT_EQ(value, "/new");
}

// All values share one file, so a writer that started from a stale copy would drop what another
// had just added. Four threads with a key object each add ten values, v0-0 to v3-9, and all forty
// must be there at the end.
TEST_F(RegistryTest, ConcurrentWritersDoNotLoseEachOthersValues) {
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
    ASSERT_TRUE(key);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            auto mine =
                RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
            for (int i = 0; i < 10; ++i)
                mine->SetString("v" + std::to_string(t) + "-" + std::to_string(i), "x");
        });
    for (auto& w : writers) w.join();
    std::string value;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(key->QueryString("v" + std::to_string(t) + "-" + std::to_string(i), value));
}

}  // namespace
