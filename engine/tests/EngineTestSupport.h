/*
 * Gives each test a folder tree of its own and points the engine at it before the test body runs.
 * SetUp builds the folders, then sets the environment variables, and only after that reloads the
 * settings and writes the install folder to the registry. The package helpers write below the
 * paths SetUp left in the two members, so they work only after it. The user session and the
 * package workspace outlive a single test in the process, which is why both ends of the fixture
 * reset them.
 */
#pragma once
// Fixture of the engine's unit tests: a private install folder per test (ctest runs test processes in
// parallel) named in a registry and settings file of its own, a private unpack folder, and a builder of
// widget packages in the install folder's package folder.

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "engine/UserSession.h"
#include "foundation/XZip.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "protocol/WidgetPackage.h"

namespace kelo::engine_test {

using kelo::test::Manifest;
using kelo::test::ReadFile;
using kelo::test::WriteFile;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id separates parallel runs, and suite plus test name separate tests within
        // one process, as in
        // kelo-engine-4711-HtmlWidgetLogicTest-PageAddressesInsideTheWidgetFolder/.
        m_root = (std::filesystem::temp_directory_path() / ("kelo-engine-" + std::to_string(getpid()) + "-" +
                                                            info->test_suite_name() + "-" + info->name()))
                     .string() +
                 "/";
        // A crashed run never reaches TearDown, and a later process can get the same id, so
        // leftovers go first.
        std::filesystem::remove_all(m_root);
        m_install = m_root + "install/";
        std::filesystem::create_directories(m_install + "widgets");
        std::filesystem::create_directories(m_root + "tmp");
        std::filesystem::create_directories(m_root + "run");
        // An XDG runtime directory must be accessible to its owner alone, while create_directories
        // leaves the mode to the umask.
        chmod((m_root + "run").c_str(), 0700);
        setenv("KELO_SETTINGS", (m_root + "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root + "registry.conf").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root + "run").c_str(), 1);
        Settings::Reload();
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        // A fatal failure in SetUp skips the test body, but gtest still runs TearDown.
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetString("Install_Dir", m_install));
        // Every query gets the answer 2^40, whatever string is passed. The cast comes before the
        // shift because 1 << 40 does not fit a 32-bit int.
        SetPackageWorkspace({m_root + "tmp/", [](const std::string&) { return uint64_t(1) << 40; }});
        DestroyUserSession();
    }
    void TearDown() override {
        DestroyUserSession();
        SetPackageWorkspace({});
        unsetenv("KELO_SETTINGS");
        unsetenv("KELO_REGISTRY");
        Settings::Reload();
        std::filesystem::remove_all(m_root);
    }

    void WriteSettings(const std::string& lines) {
        WriteFile(m_root + "settings.conf", lines);
        Settings::Reload();
    }

    // Writes a package into the package folder from entries (archive name -> bytes).
    std::string MakePackage(const std::string& fileName, const std::map<std::string, std::string>& entries,
                            const std::string& folder = "") {
        std::string source = m_root + "src/" + fileName + "/";
        CXZipWriter writer;
        writer.SetPassword(GetPackagePassword().c_str());
        int n = 0;
        for (const auto& [name, bytes] : entries) {
            // Files on disk are numbered, so an archive name may hold any characters. The map
            // iterates in sorted order: index.xml becomes 0, main.swf 1.
            std::string file = source + std::to_string(n++);
            WriteFile(file, bytes);
            // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a
            // failure the path is still returned.
            EXPECT_EQ(writer.AddFile(file, name, 1), 1) << name;
        }
        // The folder is joined as it stands, so a caller's folder must end in a slash.
        std::string path = (folder.empty() ? m_install + "widgets/" : folder) + fileName;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_EQ(writer.Write(path, 0), 1);
        return path;
    }

    // A Flash widget 200 x 100 with the given id and manifest children.
    std::string MakeFlashPackage(const std::string& id, const std::string& children = "",
                                 const std::string& folder = "") {
        // The id goes unescaped into a quoted attribute and into the file name, so it must not
        // contain an apostrophe or a slash. The movie and picture are plain text, enough only for
        // tests that never decode them.
        return MakePackage(id + ".fenwo",
                           {{"index.xml", Manifest("ID='" + id + "' Name='Name " + id +
                                                       "' Version='1.0' StartupFile='main.swf' "
                                                       "OrigWidth='200' OrigHeight='100'",
                                                   children)},
                            {"main.swf", "movie"},
                            {"thumb_normal.png", "png"}},
                           folder);
    }

    std::string m_root;
    std::string m_install;
};

}  // namespace kelo::engine_test
