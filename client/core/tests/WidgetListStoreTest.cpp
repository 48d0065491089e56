/*
 * Checks the lists that CWidgetListStore keeps in memory and the XML files behind them: five in
 * the user's folder and the package information in the configuration folder. Some tests fill a
 * store through its setters and compare the written bytes; others write small XML files and look
 * at what the readers accept. The lists depend on each other: a user widget survives a read when
 * its package is known, so package versions are set before the read. Widgets saved as running come
 * back in the restart queue of the next store.
 */
#include "client/core/WidgetListStore.h"
#include "client/core/tests/ClientCoreTestSupport.h"
#include "protocol/WidgetInfo.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelo {
namespace {

using client_test::ReadFile;
using client_test::WriteFile;

class WidgetListStoreTest : public client_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_user = m_root + "user/";
    }
    // Each call gives a store with nothing in memory over the same two folders, so a second store
    // knows the first one's lists only through the files.
    CWidgetListStore MakeStore() { return CWidgetListStore(m_root + "config/", m_root + "widgets/"); }
    std::string m_user;
};

// Each file as TinyXML lays it out; reading it back and writing again gives the same bytes.
TEST_F(WidgetListStoreTest, FilesRoundTripByteForByte) {
    CWidgetListStore store = MakeStore();
    store.SetPosition({2, 10, -5});
    // The newest entry goes to the front, so "a", put last, is written first. The names test the
    // encoding too: & becomes &amp; in the file, while the Chinese text is written as it is.
    store.PutRecent("b", "Bee & co");
    store.PutRecent("a", "组件");
    // The package file is ordered by id, w0 before w1, whereas the user list keeps the order of
    // adding, w1 before w0. Setting just a version also gives the package its file name, w1.fenwo.
    store.SetPackageVersion("w1", "1.0");
    store.SetPackageInfo("w0", {"w0", "w0.fenwo", "2.1.3"});
    store.AddUserWidget("w1");
    store.AddUserWidget("w0");
    store.AddDeleted("gone");
    store.SetUpdateTime(1234567890123);
    store.AddRunning("w0");
    store.WriteUserLists(m_user);

    const struct {
        std::string path;
        const char* text;
    } files[] = {
        {m_user + "wget_config.xml",
         "<config>\n    <position>\n        <late type=\"2\" x=\"10\" y=\"-5\" />\n    "
         "</position>\n</config>\n"},
        {m_user + "wget_lt.xml",
         "<Widgets>\n    <item id=\"a\" name=\"组件\" />\n    <item id=\"b\" name=\"Bee &amp; co\" "
         "/>\n</Widgets>\n"},
        {m_user + "wget_ult.xml", "<Widgets>\n    <item id=\"w1\" />\n    <item id=\"w0\" />\n</Widgets>\n"},
        {m_user + "wget_delt.xml",
         "<Widgets updatetime=\"1234567890123\">\n    <item id=\"gone\" />\n</Widgets>\n"},
        {m_user + "wget_runlt.xml", "<Widgets>\n    <item id=\"w0\" />\n</Widgets>\n"},
        {m_root + "config/wget_info.xml",
         "<Widgets>\n    <item id=\"w0\" file=\"w0.fenwo\" version=\"2.1.3\" />\n"
         "    <item id=\"w1\" file=\"w1.fenwo\" version=\"1.0\" />\n</Widgets>\n"},
    };
    for (const auto& file : files) EXPECT_EQ(ReadFile(file.path), file.text) << file.path;

    // No temporary files are left beside the lists.
    size_t count = 0;
    // Adds 1 for each regular file. The five user lists give 5, since wget_info.xml lies in the
    // configuration folder; a leftover temporary file would make it 6.
    for (const auto& entry : std::filesystem::directory_iterator(m_user)) count += entry.is_regular_file();
    EXPECT_EQ(count, 5u);

    CWidgetListStore again = MakeStore();
    again.SetPackageVersion("w0", "2.1.3");  // user widgets are kept only with package information
    again.SetPackageVersion("w1", "1.0");
    again.ReadUserLists(m_user);
    EXPECT_EQ(again.Position().type, 2);
    EXPECT_EQ(again.Position().y, -5);
    ASSERT_EQ(again.Recent().size(), 2u);
    EXPECT_EQ(again.Recent()[1].second, "Bee & co");
    EXPECT_EQ(again.UserWidgets(), (std::vector<std::string>{"w1", "w0"}));
    EXPECT_EQ(again.UpdateTime(), 1234567890123);
    EXPECT_EQ(again.RestartQueue(), std::vector<std::string>{"w0"});
    EXPECT_TRUE(again.Running().empty());
    // Reading moved w0 into the restart queue and left the running list empty, so it has to be
    // added again for wget_runlt.xml to come out the same.
    again.AddRunning("w0");
    // With the old files gone, the comparison below can only match what this store writes.
    std::filesystem::remove_all(m_user);
    std::filesystem::create_directories(m_user);
    again.WriteUserLists(m_user);
    for (const auto& file : files) EXPECT_EQ(ReadFile(file.path), file.text) << file.path;
}

TEST_F(WidgetListStoreTest, EmptyListsAndFailedWrites) {
    CWidgetListStore store = MakeStore();
    EXPECT_EQ(store.WriteUserWidgets(m_user), 1);
    EXPECT_EQ(ReadFile(m_user + "wget_ult.xml"), "<Widgets />\n");
    EXPECT_EQ(store.WriteDeleted(m_user), 1);
    EXPECT_EQ(ReadFile(m_user + "wget_delt.xml"), "<Widgets updatetime=\"0\" />\n");
    // A write into a folder that does not exist fails with 0, and the store does not create the
    // folder.
    EXPECT_EQ(store.WriteRecent(m_root + "missing/"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_root + "missing"));
}

TEST_F(WidgetListStoreTest, ReadersOnMissingOrForeignFiles) {
    CWidgetListStore store = MakeStore();
    // Everything is filled first, so that the resets below show: a failed read puts the defaults
    // in place and does not keep the old values.
    store.SetPosition({1, 2, 3});
    store.PutRecent("a", "A");
    store.AddRunning("r");
    store.RestartQueue().push_back("q");

    EXPECT_EQ(store.ReadPosition(m_user), 0);
    EXPECT_EQ(store.Position().type, 0);
    EXPECT_EQ(store.Position().x, -1);
    EXPECT_EQ(store.ReadRunning(m_user), 0);  // empties both lists even without the file
    EXPECT_TRUE(store.Running().empty());
    EXPECT_TRUE(store.RestartQueue().empty());

    // A folder with the list's name must count as a failed read. It is removed again because the
    // next step writes a file of that name.
    std::filesystem::create_directories(m_user + "wget_lt.xml");
    EXPECT_EQ(store.ReadRecent(m_user), 0);
    std::filesystem::remove(m_user + "wget_lt.xml");
    WriteFile(m_user + "wget_lt.xml", "<Other><item id='a' name='A'/></Other>");
    EXPECT_EQ(store.ReadRecent(m_user), 0);
    // The list held "a" from the start of the test, so a failed read empties it. The item in the
    // file is well formed, but under another root it is not taken.
    EXPECT_TRUE(store.Recent().empty());
    WriteFile(m_user + "wget_lt.xml", "<Widgets><item id='a'");
    EXPECT_EQ(store.ReadRecent(m_user), 0);

    // "late" without its type attribute leaves the default position.
    WriteFile(m_user + "wget_config.xml", "<config><position><late x='5' y='6'/></position></config>");
    // The result tells that the file was read, not that it held a position: here it is 1 while x
    // stays at -1.
    EXPECT_EQ(store.ReadPosition(m_user), 1);
    EXPECT_EQ(store.Position().x, -1);
    WriteFile(m_user + "wget_config.xml",
              "<config><position><late type='1' x='5x' y='-6'/></position></config>");
    store.ReadPosition(m_user);
    EXPECT_EQ(store.Position().type, 1);
    // A number is read up to its first other character, so 5x gives 5.
    EXPECT_EQ(store.Position().x, 5);
    EXPECT_EQ(store.Position().y, -6);

    // Items lacking an attribute are passed over.
    WriteFile(m_user + "wget_lt.xml",
              "<Widgets><item id='a'/><item id='b' name='B'/><item name='c'/></Widgets>");
    EXPECT_EQ(store.ReadRecent(m_user), 1);
    ASSERT_EQ(store.Recent().size(), 1u);
    EXPECT_EQ(store.Recent()[0].first, "b");
    WriteFile(m_user + "wget_delt.xml", "<Widgets><item id='d1'/><item/><item id='d2'/></Widgets>");
    store.SetUpdateTime(7);
    // The result is a success flag and not a count: two ids are read and it is still 1.
    EXPECT_EQ(store.ReadDeleted(m_user), 1);
    EXPECT_EQ(store.Deleted(), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(store.UpdateTime(), 7);  // no updatetime attribute: unchanged
}

TEST_F(WidgetListStoreTest, UserListKeepsOnlyKnownPackagesAndSetsReadFlag) {
    CWidgetListStore store = MakeStore();
    store.SetPackageVersion("a", "1.0");
    store.SetPackageVersion("c", "1.0");
    EXPECT_EQ(store.ReadUserWidgets(m_user), 0);
    EXPECT_EQ(store.UserListRead(), 0u);
    WriteFile(m_user + "wget_ult.xml", "<Widgets><item id='c'/><item id='b'/><item id='a'/></Widgets>");
    EXPECT_EQ(store.ReadUserWidgets(m_user), 1);
    // b has no package information and is dropped; the others keep the order of the file.
    EXPECT_EQ(store.UserWidgets(), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(store.UserListRead(), 1u);
    std::filesystem::remove(m_user + "wget_ult.xml");
    store.ReadUserWidgets(m_user);
    EXPECT_TRUE(store.UserWidgets().empty());
    EXPECT_EQ(store.UserListRead(), 1u);  // never cleared
}

TEST_F(WidgetListStoreTest, RecentList) {
    CWidgetListStore store = MakeStore();
    EXPECT_FALSE(store.PutRecent("", "n"));
    EXPECT_FALSE(store.PutRecent("i", ""));
    // The list holds ten entries, so the eleventh put pushes out id0 and leaves id1 at the end.
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(store.PutRecent("id" + std::to_string(i), "n"));
    ASSERT_EQ(store.Recent().size(), 10u);
    EXPECT_EQ(store.Recent().front().first, "id10");
    EXPECT_EQ(store.Recent().back().first, "id1");  // the oldest was dropped
    // An id already in the list moves to the front and takes the new name, so the size stays at
    // ten.
    store.PutRecent("id5", "renamed");
    EXPECT_EQ(store.Recent().size(), 10u);
    EXPECT_EQ(store.Recent().front(), (std::pair<std::string, std::string>{"id5", "renamed"}));
    store.RemoveRecent("id5");
    EXPECT_EQ(store.Recent().front().first, "id10");
}

TEST_F(WidgetListStoreTest, IdLists) {
    CWidgetListStore store = MakeStore();
    EXPECT_TRUE(store.AddUserWidget("a"));
    EXPECT_FALSE(store.AddUserWidget("a"));
    EXPECT_TRUE(store.AddUserWidget("b"));
    EXPECT_TRUE(store.AddUserWidget("c"));
    // A swap needs both ids in the list; with one missing, nothing moves.
    store.SwapUserWidgets("a", "missing");
    EXPECT_EQ(store.UserWidgets(), (std::vector<std::string>{"a", "b", "c"}));
    store.SwapUserWidgets("c", "a");
    EXPECT_EQ(store.UserWidgets(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_TRUE(store.ContainsUserWidget("b"));
    EXPECT_TRUE(store.RemoveUserWidget("b"));
    EXPECT_FALSE(store.RemoveUserWidget("b"));
    EXPECT_FALSE(store.ContainsUserWidget("B"));  // exact comparison
    EXPECT_TRUE(store.AddDeleted("x"));
    EXPECT_FALSE(store.AddDeleted("x"));
    EXPECT_TRUE(store.RemoveDeleted("x"));
    EXPECT_TRUE(store.AddRunning("r"));
    EXPECT_FALSE(store.RemoveRunning("s"));
}

TEST_F(WidgetListStoreTest, PackageInformation) {
    CWidgetListStore store = MakeStore();
    EXPECT_EQ(store.SetPackageVersion("abc", "1.10.0"), 1);
    EXPECT_EQ(store.Packages().at("abc").file, "abc.fenwo");
    EXPECT_EQ(store.GetPackagePath("abc"), m_root + "widgets/abc.fenwo");
    EXPECT_EQ(store.GetPackagePath("none"), "");

    const struct {
        const char* id;
        const char* version;
        int expected;
    } versions[] = {
        {"unknown", "0.1", 1},  {"abc", "1.2.0", -1}, {"abc", "1.10.0", 0},
        {"abc", "1.10.0.1", 1}, {"abc", "1.10", -1},  // a.b counts as a.0.b.0
        {"abc", "2", -1},                             // unreadable: 1.0
    };
    for (const auto& c : versions)
        EXPECT_EQ(store.ComparePackageVersion(c.id, c.version), c.expected) << c.version;

    store.SetPackageVersion("abc", "1.11");
    EXPECT_EQ(store.Packages().at("abc").version, "1.11");
    // The entry is stored and the call gives 1; it is GetPackagePath that refuses the name and
    // returns an empty path.
    EXPECT_EQ(store.SetPackageInfo("x", {"x", "../escape.fenwo", "1.0"}), 1);
    EXPECT_EQ(store.GetPackagePath("x"), "");  // a stored name never leaves the widgets folder
    store.RemovePackageInfo("x");
    EXPECT_FALSE(store.HasPackage("x"));
    // The changes are in the file without a call to SavePackageInfo.
    EXPECT_EQ(ReadFile(m_root + "config/wget_info.xml"),
              "<Widgets>\n    <item id=\"abc\" file=\"abc.fenwo\" version=\"1.11\" />\n</Widgets>\n");
}

}  // namespace
}  // namespace kelo
