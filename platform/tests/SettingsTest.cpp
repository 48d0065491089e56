#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("kelo-settings-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_file = (m_dir / "sub" / "settings.conf").string();
        setenv("KELO_SETTINGS", m_file.c_str(), 1);
        kelo::Settings::Reload();
    }
    void TearDown() override {
        unsetenv("KELO_SETTINGS");
        kelo::Settings::Reload();
        fs::remove_all(m_dir);
    }
    void Write(const std::string& text) {
        fs::create_directories(fs::path(m_file).parent_path());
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
    Write("# comment\n HubPort = 5123 \nPackagePassword=abc=def\nBadPort=12x\n\n");
    EXPECT_EQ(kelo::Settings::GetInt("HubPort", 5000), 5123);
    EXPECT_EQ(kelo::Settings::GetString("PackagePassword", "x"), "abc=def");
    EXPECT_EQ(kelo::Settings::GetInt("BadPort", 7), 7);
    EXPECT_EQ(kelo::Settings::GetString("Other", "d"), "d");
}

}  // namespace
