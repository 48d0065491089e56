/*
 * Runs the settings store against real files: the fixture points KELO_SETTINGS at a path in a
 * scratch folder, tests put text there with Write, then read it back through the static getters
 * and look at the file's mode or content. The store is shared by the whole process, so Reload has
 * to follow a change of the variable or of the text before the next getter call. The cases cover
 * parsing, range limits, generated secrets, file mode and file ownership.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("kelo-settings-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The "sub" folder is not created here, so the missing-file test also needs the store to
        // create the parent folder.
        m_file = (m_dir / "sub" / "settings.conf").string();
        setenv("KELO_SETTINGS", m_file.c_str(), 1);
        kelo::Settings::Reload();
    }
    void TearDown() override {
        // Unset before Reload, so that the store no longer points at the folder removed next.
        unsetenv("KELO_SETTINGS");
        kelo::Settings::Reload();
        fs::remove_all(m_dir);
    }
    void Write(const std::string& text) {
        fs::create_directories(fs::path(m_file).parent_path());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before Reload.
        std::ofstream(m_file) << text;
        kelo::Settings::Reload();
    }
    fs::path m_dir;
    std::string m_file;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndIsCreatedPrivate) {
    EXPECT_EQ(kelo::Settings::GetString("HubPort", "5000"), "5000");
    EXPECT_EQ(kelo::Settings::GetInt("HubPort", 5000), 5000);
    struct stat st {};
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, FileOverridesDefaults) {
    // Covers a comment line, blanks around name and value, a value holding "=" (the split is at
    // the first one) and a number with trailing text, which gives the default.
    Write("# comment\n HubPort = 5123 \nPackagePassword=abc=def\nBadPort=12x\n\n");
    EXPECT_EQ(kelo::Settings::GetInt("HubPort", 5000), 5123);
    EXPECT_EQ(kelo::Settings::GetString("PackagePassword", "x"), "abc=def");
    EXPECT_EQ(kelo::Settings::GetInt("BadPort", 7), 7);
    EXPECT_EQ(kelo::Settings::GetString("Other", "d"), "d");
}

TEST_F(SettingsTest, ValuesOutsideTheirRangeGiveTheDefault) {
    Write("Low=0\nLowest=1\nHighest=65535\nHigh=65536\nNegative=-1\nBad=12x\n");
    struct Case {
        const char* name;
        long long expected;
    } cases[] = {{"Low", 7},      {"Lowest", 1}, {"Highest", 65535}, {"High", 7},
                 {"Negative", 7}, {"Bad", 7},    {"Missing", 7}};
    // Both bounds belong to the range, and a value outside is replaced, not clamped: 65536 gives
    // 7, not 65535.
    for (const Case& c : cases)
        EXPECT_EQ(kelo::Settings::GetIntInRange(c.name, 7, 1, 65535), c.expected) << c.name;
}

TEST_F(SettingsTest, SecretIsGeneratedOnceAndKeptPrivate) {
    Write("HubPort=1\n");
    std::string secret = kelo::Settings::GetSecret("EnginePeerIdentity", 16);
    // 16 random bytes are written as two hex digits each, hence 32 characters.
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(kelo::Settings::GetSecret("EnginePeerIdentity", 16), secret);
    EXPECT_NE(kelo::Settings::GetSecret("ImPeerIdentity", 16), secret);
    // Another process reading the file finds it, and the file's other values stay.
    kelo::Settings::Reload();
    EXPECT_EQ(kelo::Settings::GetString("EnginePeerIdentity", ""), secret);
    EXPECT_EQ(kelo::Settings::GetInt("HubPort", 0), 1);
    struct stat st {};
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A value the user set is kept as it is.
    Write("EnginePeerIdentity=chosen\n");
    EXPECT_EQ(kelo::Settings::GetSecret("EnginePeerIdentity", 16), "chosen");
}

TEST_F(SettingsTest, FileOthersCanReachIsMadePrivateFirst) {
    Write("EnginePeerIdentity=text\n");
    // Comes after Write's Reload, so the getter below is what must tighten the mode.
    chmod(m_file.c_str(), 0666);
    EXPECT_EQ(kelo::Settings::GetString("EnginePeerIdentity", ""), "text");
    struct stat st {};
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, FileOfAnotherUserIsNotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Write("EnginePeerIdentity=planted\nHubPort=7\n");
    // Root can still read the file after this, so the empty results below must come from the
    // ownership check, not from a failed open.
    ASSERT_EQ(chown(m_file.c_str(), 65534, 65534), 0);
    kelo::Settings::Reload();
    EXPECT_EQ(kelo::Settings::GetString("EnginePeerIdentity", ""), "");
    EXPECT_EQ(kelo::Settings::GetInt("HubPort", 5000), 5000);
    EXPECT_EQ(kelo::Settings::GetSecret("ImPeerIdentity", 16), "") << "nothing is written into it either";
    std::ifstream in(m_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ImPeerIdentity"), std::string::npos);
}

}  // namespace
