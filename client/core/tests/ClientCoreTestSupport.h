/*
 * Points the process-wide settings, registry and package workspace at a fresh folder before a test
 * body runs and takes them back afterwards. SetUp passes the two file paths through environment
 * variables, and the workspace it installs asks the fixture for the free space, so a test can
 * change the answer at any time. MakePackage zips in-memory entries into the widgets folder under
 * the same root, which TearDown deletes as a whole.
 */
#pragma once
// Fixture of the client-core tests: a private folder per test (ctest runs test processes in
// parallel), a settings file of its own, and a builder of widget packages.

#include "foundation/XZip.h"
#include "platform/Settings.h"
#include "protocol/WidgetPackage.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kelo::client_test {

using kelo::test::Manifest;
using kelo::test::ReadFile;
using kelo::test::WriteFile;

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_root = (std::filesystem::temp_directory_path() / ("kelo-core-" + std::to_string(getpid()) + "-" +
                                                            info->test_suite_name() + "-" + info->name()))
                     .string() +
                 "/";
        // An earlier run that ended before TearDown may have left this path if its process id
        // comes round again.
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root + "tmp");
        std::filesystem::create_directories(m_root + "widgets");
        std::filesystem::create_directories(m_root + "config");
        std::filesystem::create_directories(m_root + "user");
        setenv("KELO_SETTINGS", (m_root + "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root + "registry.conf").c_str(), 1);
        // Comes after both variables are set, so that the reload picks up this test's files.
        Settings::Reload();
        m_freeBytes = 1ull << 40;
        SetPackageWorkspace({m_root + "tmp/", [this](const std::string&) { return m_freeBytes; }});
    }
    void TearDown() override {
        // The installed callback holds a pointer to this fixture, so it is replaced before the
        // fixture goes away.
        SetPackageWorkspace({});
        unsetenv("KELO_SETTINGS");
        unsetenv("KELO_REGISTRY");
        Settings::Reload();
        std::filesystem::remove_all(m_root);
    }

    // Writes a package from entries (archive name -> bytes) with the package password.
    std::string MakePackage(const std::string& fileName, const std::map<std::string, std::string>& entries,
                            const std::string& password = GetPackagePassword(), int archiveMethod = 0) {
        std::string source = m_root + "src/" + fileName + "/";
        CXZipWriter writer;
        writer.SetPassword(password.c_str());
        int n = 0;
        for (const auto& [name, bytes] : entries) {
            // The source file is named by a running number, so an archive name with slashes or odd
            // characters need not be a valid path on disk.
            std::string file = source + std::to_string(n++);
            WriteFile(file, bytes);
            EXPECT_EQ(writer.AddFile(file, name, 1), 1) << name;
        }
        std::string path = m_root + "widgets/" + fileName;
        EXPECT_EQ(writer.Write(path, archiveMethod), 1);
        return path;
    }

    std::string m_root;
    uint64_t m_freeBytes = 0;
};

}  // namespace kelo::client_test
