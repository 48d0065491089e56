// The binding's InstallNewVersion against the stand-in update library: it selects product 4, asks the
// library whether a verified package waits, and only then starts the updater with the command word that
// closes the client before it installs ("install 4").

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/net/FenwoUpdate.h"
#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using kelo::test::ReadFile;
using kelo::test::WriteFile;

class InstallNewVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("install-new-version-" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        setenv("KELO_TAMSUN_PROBE_LOG", (m_root / "probe.log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KELO_TAMSUN_PROBE_LOG");
        unsetenv("KELO_TAMSUN_PROBE_READY");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // A folder with an updater stand-in that records its arguments there (whole, by a rename).
    std::string UpdaterFolder(const std::string& name) {
        fs::path folder = m_root / name;
        std::string log = (folder / "zentor.log").string();
        WriteFile((folder / "Zentor").string(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log +
                                                    ".tmp\" && mv \"" + log + ".tmp\" \"" + log + "\"\n");
        chmod((folder / "Zentor").c_str(), 0755);
        return folder.string() + "/";
    }

    fs::path m_root;
};

TEST_F(InstallNewVersionTest, TheUpdaterStartsWithInstallOnlyWhenAPackageIsReady) {
    struct Case {
        const char* name;
        const char* ready;
        bool started;
    } cases[] = {{"not-ready", "0", false}, {"ready", "1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_root / "probe.log");
        setenv("KELO_TAMSUN_PROBE_READY", c.ready, 1);
        const std::string folder = UpdaterFolder(c.name);
        {
            kelo::FenwoUpdate binding("TamsunProbe.dll", folder);
            EXPECT_EQ(binding.InstallNewVersion(), c.started);
        }
        EXPECT_EQ(ReadFile((m_root / "probe.log").string()), "SetPrjCode 4\nSetupNewVersion\nRelease 600\n");
        if (c.started) {
            ASSERT_TRUE(kelo::test::PumpUntil([&] { return fs::exists(folder + "zentor.log"); }));
            EXPECT_EQ(ReadFile(folder + "zentor.log"), "install\n4\n");
        }
    }
    // By now an updater started for the package that was not ready would have recorded itself too.
    EXPECT_FALSE(fs::exists(m_root / "not-ready" / "zentor.log"));
}

}  // namespace
