// Update.xml and Update.bk with something else in their place (a FIFO, a link to /dev/zero, a 1 GiB sparse
// file, a device): the library's load refuses them at once, tells each in one line and leaves them as they
// are; the document writes nothing over a file it refused.

#include <filesystem>

#include "tests/support/OddFiles.h"
#include "tests/support/TestFiles.h"
#include "update/library/UpdateXmlDocument.h"
#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;
namespace test = kelo::test;

class UpdateOddFileTest : public FlowFixture {
protected:
    std::string m_skipped;
};

TEST_F(UpdateOddFileTest, TheJobLoadsWithEmptyRecordsAndLeavesTheDescriptionsAsTheyAre) {
    for (const test::OddFile& odd : test::OddFiles()) {
        SCOPED_TRACE(odd.kind);
        // An installation of the kind's own: a refusal is told once per process for the same file.
        const std::string install = Path(std::string("install-") + odd.kind);
        const std::string work = UpdateWorkFolder(4, install);
        fs::create_directories(install);
        fs::create_directories(work);
        fs::permissions(work, fs::perms::owner_all);
        std::string why;
        bool made = test::ExpectOddFilesLeftAsTheyWere(
            odd, {work + "Update.xml", work + "Update.bk"}, false,
            [&] {
                auto job = NewJob(install);
                EXPECT_EQ(job->LocalDescription().update_status, "");
                EXPECT_EQ(job->RemoteDescription().update_code, "");
                EXPECT_EQ(job->CheckNewSetup(), 0);
            },
            why);
        if (!made) m_skipped += std::string(odd.kind) + ": " + why + "; ";
    }
    if (!m_skipped.empty()) GTEST_SKIP() << m_skipped;
}

TEST_F(UpdateOddFileTest, TheDocumentWritesNothingOverAFileItRefused) {
    const std::string good = Path("good.xml");
    test::WriteFile(
        good,
        "<?xml version=\"1.0\"?><update><update_code>361</update_code><module>4</module><type>2</type>"
        "<main_ver>6.11</main_ver><patch_ver>3</patch_ver><update_status>0</update_status>"
        "<mainfile>m</mainfile><patchfile>p</patchfile><localfile>a.run</localfile>"
        "<down_retry>0</down_retry></update>");
    for (const test::OddFile& odd : test::OddFiles()) {
        SCOPED_TRACE(odd.kind);
        const std::string path = Path(std::string(odd.kind) + ".xml");
        std::string why;
        bool made = test::ExpectOddFilesLeftAsTheyWere(
            odd, {path}, false,
            [&] {
                CUpdateXmlDocument document;
                document.SetPath(good);
                ASSERT_EQ(document.Load(), 0);
                document.SetPath(path);
                EXPECT_EQ(document.Load(), -1);
                EXPECT_EQ(document.GetRecord().update_code, "361") << "the record keeps what it held";
                EXPECT_EQ(document.Write(1), EINVAL);
            },
            why);
        if (!made) m_skipped += std::string(odd.kind) + ": " + why + "; ";
    }
    if (!m_skipped.empty()) GTEST_SKIP() << m_skipped;
}

}  // namespace
