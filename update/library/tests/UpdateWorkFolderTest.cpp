// The work folder's name and what the job holds once the product is set: the folder digest and its bound on
// the folder text, the paths and records SetPrjCode leaves on a machine that never checked, and the state
// CheckNewSetup reads from the local description.

#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;

TEST(WorkFolderNameTest, AFolderTextOf512BytesOrMoreHasNoDigest) {
    struct Case {
        size_t length;
        bool digested;
    } cases[] = {{1, true}, {511, true}, {512, false}, {513, false}, {4096, false}};
    const std::string data = KeloDataFolder();
    ASSERT_FALSE(data.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string folder = "/" + std::string(c.length - 1, 'k');
        const std::string digest = FolderDigest(folder);
        EXPECT_EQ(digest.size(), c.digested ? 32u : 0u);
        EXPECT_EQ(UpdateWorkFolder(4, folder), data + "Fenwo_" + digest + "/");
    }
    // The MD5 of the text, in upper-case hexadecimal; another folder is another installation.
    EXPECT_EQ(FolderDigest("a"), "0CC175B9C0F1B6A831C399E269772661");
    EXPECT_NE(UpdateWorkFolder(4, "/opt/kelo"), UpdateWorkFolder(4, "/opt/kelo2"));
    EXPECT_EQ(UpdateWorkFolder(4, "/opt/kelo"), UpdateWorkFolder(4, "/opt/kelo"));
}

class ProductStateTest : public FlowFixture {};

TEST_F(ProductStateTest, SetPrjCodeOnAFreshMachineSetsBothPathsAndLeavesTheRecordsEmpty) {
    TestJob job(InstallFolder());
    job.OnLoad();
    EXPECT_EQ(job.SetPrjCode(4), 47);
    EXPECT_EQ(job.RemoteDescriptionPath(), WorkFolder() + "Update.bk");
    EXPECT_EQ(job.LocalDescriptionPath(), WorkFolder() + "Update.xml");
    for (const UpdateDescription* record : {&job.LocalDescription(), &job.RemoteDescription()}) {
        EXPECT_EQ(record->update_code, "");
        EXPECT_EQ(record->update_status, "");
        EXPECT_EQ(record->localfile, "");
    }
    EXPECT_EQ(job.CheckNewSetup(), 0);
    // The paths it set are where the first check puts the descriptions.
    Publish({{"type", "10"}});
    Check(job);
    EXPECT_TRUE(fs::exists(Work("Update.bk")));
    EXPECT_TRUE(fs::exists(Work("Update.xml")));
    EXPECT_EQ(job.CheckNewSetup(), 1);
}

TEST_F(ProductStateTest, CheckNewSetupTellsTheLocalUpdateStatus) {
    struct Case {
        const char* status;  // null: no local description
        int32_t result;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"1", 1}, {"2", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? c.status : "none");
        Reset();
        if (c.status) {
            // The install type differs from the status, so the two are not taken for each other.
            WriteFile(Work("Update.xml"),
                      "<?xml version=\"1.0\"?><update><update_code>361</update_code><module>4</module>"
                      "<type>10</type><main_ver>6.11</main_ver><patch_ver>0</patch_ver><update_status>" +
                          std::string(c.status) +
                          "</update_status><mainfile>m</mainfile><patchfile>p</patchfile>"
                          "<localfile>s.run</localfile><down_retry>0</down_retry></update>");
        }
        auto job = NewJob();
        EXPECT_EQ(job->CheckNewSetup(), c.result);
    }
}

}  // namespace
