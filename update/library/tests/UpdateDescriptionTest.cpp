// The update description: reading, refusing, writing back, and the two comparisons.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestFiles.h"
#include "update/library/UpdateXmlDocument.h"

namespace {

using namespace kelo::tamsun;
using kelo::test::ReadFile;
using kelo::test::WriteFile;
namespace fs = std::filesystem;

// Leaves out patchfile_md5, the second hint's content, filetime and targetfile on purpose, so the
// tests can see how missing elements are read and added. The content holds a backslash followed by
// the letter n, not a line break.
const char* kFull =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>\n"
    "<update_code>361</update_code><module>4</module><type>2</type><main_ver>6.11</main_ver>"
    "<patch_ver>3</patch_ver><update_status>0</update_status><mainfile>http://h/a.exe</mainfile>"
    "<patchfile>http://h/p.exe</patchfile><mainfile_md5>ABC</mainfile_md5><localfile>a.exe</localfile>"
    "<down_retry>1</down_retry>"
    "<hint><patchfrom>2</patchfrom><patchto>3</patchto><content>one\\ntwo</content></hint>"
    "<hint><patchfrom>1</patchfrom><patchto>3</patchto></hint>"
    "</update>\n";

// Each test gets a new document object and its own file. The process id in the name keeps test
// processes running side by side apart, and removing a file that Load already deleted is no error.
class DescriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = (fs::temp_directory_path() / ("desc-" + std::to_string(getpid()) + ".xml")).string();
        m_doc.SetPath(m_path);
    }
    void TearDown() override { fs::remove(m_path); }
    std::string m_path;
    CUpdateXmlDocument m_doc;
};

TEST_F(DescriptionTest, ReadsEveryFieldAndTheNotesByPosition) {
    WriteFile(m_path, kFull);
    ASSERT_EQ(m_doc.Load(), 0);
    const UpdateDescription& d = m_doc.GetRecord();
    EXPECT_EQ(d.update_code, "361");
    EXPECT_EQ(d.main_ver, "6.11");
    EXPECT_EQ(d.mainfile_md5, "ABC");
    EXPECT_EQ(d.patchfile_md5, "");  // optional: empty when missing
    EXPECT_EQ(d.localfile, "a.exe");
    EXPECT_EQ(d.down_retry, "1");
    // Two hints, one content: the second note has no content entry.
    EXPECT_EQ(d.patchFrom, (std::vector<std::string>{"2", "1"}));
    // The backslash and the n arrive as two characters: reading does not turn them into a line
    // break.
    EXPECT_EQ(d.content, (std::vector<std::string>{"one\\ntwo"}));
}

// The first two texts fail the check of the first word, the third passes it but does not parse.
// All three must end the same way: -1, the file gone, the record untouched.
TEST_F(DescriptionTest, FilesWithoutADeclarationFirstAreRefusedAndDeleted) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><update/>", -1},  // a byte-order mark first
        {"<update><update_code>1</update_code></update>", -1},
        {"<?xml version=\"1.0\"?><update><unclosed></update>", -1},
        {"\n\n  <?xml version=\"1.0\"?><update/>", 0},  // blank lines and spaces first load
    };
    for (const Case& c : cases) {
        // Set again on every pass, because one document object serves all cases and a successful
        // Load resets the record.
        m_doc.GetRecord().module = "kept";
        WriteFile(m_path, c.text);
        EXPECT_EQ(m_doc.Load(), c.result) << c.text;
        EXPECT_EQ(fs::exists(m_path), c.result == 0) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(m_doc.GetRecord().module, "kept");
        }
    }
}

// Type is third in the reading order and main_ver fourth, so main_ver stays empty although the
// file has it, while update_code and module before the gap are read.
TEST_F(DescriptionTest, AMissingRequiredElementEndsTheReading) {
    WriteFile(m_path,
              "<?xml version=\"1.0\"?><update><update_code>5</update_code><module>4</module>"
              "<main_ver>6.11</main_ver></update>");
    ASSERT_EQ(m_doc.Load(), 0);
    EXPECT_EQ(m_doc.GetRecord().module, "4");
    EXPECT_EQ(m_doc.GetRecord().main_ver, "");  // after the missing type: defaults
    EXPECT_EQ(m_doc.GetRecord().update_status, "0");
    EXPECT_EQ(m_doc.GetRecord().down_retry, "0");
}

TEST_F(DescriptionTest, WritesTheBaseElementsAndAddsTheModeElement) {
    WriteFile(m_path, kFull);
    ASSERT_EQ(m_doc.Load(), 0);
    UpdateDescription d = m_doc.GetRecord();
    d.type = "10";
    d.update_status = "1";
    d.filetime = "t1";
    d.targetfile = "http://h/target";
    // Changed in the record only: Write does not copy mainfile into the tree, so the file must
    // keep its old address.
    d.mainfile = "not written";
    m_doc.SetRecord(d);
    ASSERT_EQ(m_doc.Write(1), 0);
    std::string text = ReadFile(m_path);
    EXPECT_NE(text.find("<type>10</type>"), std::string::npos);
    EXPECT_NE(text.find("<update_status>1</update_status>"), std::string::npos);
    EXPECT_NE(text.find("<filetime>t1</filetime>\n</update>"), std::string::npos) << text;  // the last child
    // The record holds a targetfile here, but mode 1 writes only filetime.
    EXPECT_EQ(text.find("targetfile"), std::string::npos);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    // Runs on the same tree without another Load, so a save must leave the document fit for the
    // next one.
    ASSERT_EQ(m_doc.Write(3), 0);
    EXPECT_NE(ReadFile(m_path).find("<targetfile>http://h/target</targetfile>"), std::string::npos);

    // Without a base element nothing is saved, and that is no failure.
    WriteFile(m_path, "<?xml version=\"1.0\"?><update><type>1</type></update>");
    ASSERT_EQ(m_doc.Load(), 0);
    // Reading stopped at the missing update_code, so type is empty until set here. Write then
    // finds the type element but no update_status, and gives up before saving.
    m_doc.GetRecord().type = "7";
    EXPECT_EQ(m_doc.Write(2), 0);
    // Comparing the whole text also shows that the file was not rewritten with the same values, as
    // the printer would have added line breaks.
    EXPECT_EQ(ReadFile(m_path), "<?xml version=\"1.0\"?><update><type>1</type></update>");
}

// In numbers, installed "6.10.360" is 60010 against 60011 for "6.11", 60009 for "6.9.999" and
// 60010 for "6.10.999"; the third number never enters.
TEST(VersionTest, OnlyTheFirstTwoNumbersCount) {
    struct Case {
        const char* installed;
        const char* published;
        int result;
    } cases[] = {
        {"6.10.360", "6.11", 1}, {"6.10.360", "6.9.999", -1},
        {"6.10.360", "6.10", 0}, {"6.10.360", "6.10.999", 0},
        {"7", "7", -1},   // installed "7" is 70007; a published "7" without a dot counts 0
        {"7", "17", -1},  // a published "17" counts 7
        {"0.0.1", "7", 0},
    };
    for (const Case& c : cases) {
        std::string major, minor;
        SplitVersion(c.installed, major, minor);
        EXPECT_EQ(CompareVersionNumbers(major, minor, c.published), c.result)
            << c.installed << " vs " << c.published;
    }
    std::string major, minor;
    SplitVersion("6.10.3.4", major, minor);
    // The minor part runs to the last dot, so it can hold a dot itself; LeadingNumber then reads
    // "10.3" as 10.
    EXPECT_EQ(major + "|" + minor, "6|10.3");
    SplitVersion("612", major, minor);
    EXPECT_EQ(major + "|" + minor, "612|612");
    EXPECT_EQ(LeadingNumber("42abc"), 42u);
    // Leading white space is not skipped: the space is no digit, so reading ends at once with 0.
    EXPECT_EQ(LeadingNumber(" 1"), 0u);
}

}  // namespace
