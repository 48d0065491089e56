// The updater hands its version argument to the library: without it the library takes the installed
// version for 0, finds the main version newer, and checks a ready patch against the main installer's
// digest, so a patch is never installed.

#include <gtest/gtest.h>

#include "platform/Shell.h"
#include "update/library/tests/UpdateTestSupport.h"

namespace {

using namespace updatetest;

const char* kPatchPath = "/download/Fenwo2/KeloFenwoPatch.run";

class ZentorVersionTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        // The real updater and the libraries it loads, in place of the fixture's stand-in.
        for (const char* file : {"Zentor", "libTamsun.so", "libKeloPlatform.so", "libKeloDialogs.so"})
            fs::copy_file(fs::path(KELO_BIN_DIR) / file, Install(file), fs::copy_options::overwrite_existing);
        m_installFolder = fs::canonical(InstallFolder()).string();
        // A patch of the installed main version 6.10; the main installer is another file.
        m_host->PutFile("/download/Fenwo2/KeloFenwoSetup.run", Installer(Path("main.log")));
        m_host->PutFile(kPatchPath, Installer(Path("patch.log")));
    }

    // Downloads and verifies the patch as the client's library does; the prompt is not asked (type 10).
    void MakePatchReady() {
        fs::remove_all(m_root / "data");
        fs::remove(Path("patch.log"));
        Publish({{"main_ver", "6.10"}, {"patch_ver", "3"}, {"type", "10"}});
        TestJob job(m_installFolder);
        job.OnLoad();
        job.SetPrjCode(4);
        int32_t build = 361;
        ASSERT_EQ(job.CheckUpdate(&build, "6.10.360", 4), 1);
        ASSERT_TRUE(Pump([&] { return !job.DescriptionTimerRunning() && !job.PackageTimerRunning(); }));
        ASSERT_EQ(job.CheckNewSetup(), 1);
        ASSERT_EQ(job.NewerKind(), 2);
    }

    std::string m_installFolder;
};

TEST_F(ZentorVersionTest, AReadyPatchIsInstalledOnlyWithTheVersionArgument) {
    struct Case {
        std::vector<std::string> arguments;
        bool installed;
    } cases[] = {
        {{"installnoexit", "4", "6.10.360"}, true},
        {{"install", "4", "6.10.360"}, true},
        {{"installnoexit", "4"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {m_installFolder + "/Zentor"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.arguments.size()));
        MakePatchReady();
        // Zentor has the test's data folder and settings (the publisher's key) from this process.
        EXPECT_EQ(kelo::SpawnAndWait(argv), 0);
        if (c.installed) {
            ASSERT_TRUE(Pump([&] { return fs::exists(Path("patch.log")); }, 30000));
            EXPECT_EQ(ReadFile(Path("patch.log")), "fullpath=" + m_installFolder + "\n");
        } else {
            // Nothing is started once the updater has ended; the package that did not verify is gone.
            EXPECT_FALSE(fs::exists(Path("patch.log")));
            EXPECT_FALSE(
                fs::exists(kelo::tamsun::UpdateWorkFolder(4, m_installFolder) + "KeloFenwoSetup.run"));
        }
        EXPECT_FALSE(fs::exists(Path("main.log")));
    }
}

}  // namespace
