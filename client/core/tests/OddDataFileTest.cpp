// The widget lists and config.xml with something else in their place (a FIFO, a link to /dev/zero, a 1 GiB
// sparse file, a device): each is refused at once and told in one line, and no later save writes over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/core/FenwoConfig.h"
#include "client/core/WidgetListStore.h"
#include "client/core/tests/ClientCoreTestSupport.h"
#include "tests/support/OddFiles.h"

namespace kelo {
namespace {

class OddDataFileTest : public client_test::TempFolderTest {
protected:
    // A user folder and a configuration folder of the kind's own.
    std::string Folder(const test::OddFile& odd, const char* name) {
        std::string folder = m_root + odd.kind + "/" + name + "/";
        std::filesystem::create_directories(folder);
        return folder;
    }
    std::string m_skipped;
};

TEST_F(OddDataFileTest, ListsAreReadEmptyAndNeverWrittenOver) {
    for (const test::OddFile& odd : test::OddFiles()) {
        SCOPED_TRACE(odd.kind);
        const std::string user = Folder(odd, "user"), config = Folder(odd, "config");
        std::vector<std::string> lists;
        for (const char* name :
             {"wget_config.xml", "wget_lt.xml", "wget_ult.xml", "wget_delt.xml", "wget_runlt.xml"})
            lists.push_back(user + name);
        lists.push_back(config + "wget_info.xml");
        std::string why;
        bool made = test::ExpectOddFilesLeftAsTheyWere(
            odd, lists, false,
            [&] {
                CWidgetListStore store(config, m_root + "widgets/");
                EXPECT_EQ(store.LoadPackageInfo(), 0);
                store.ReadUserLists(user);
                EXPECT_EQ(store.UserListRead(), 0u);
                // Every list changes and is saved, as the widget service's operations and its end do.
                store.SetPackageVersion("w1", "1.0");
                store.AddUserWidget("w1");
                store.PutRecent("w1", "One");
                store.AddDeleted("w2");
                store.AddRunning("w1");
                store.SetPosition({1, 2, 3});
                store.WriteUserLists(user);
                EXPECT_EQ(store.SavePackageInfo(), 0);
                EXPECT_EQ(store.PendingWrites(), 0u) << "nothing waits to be written over them later";
            },
            why);
        if (!made) m_skipped += std::string(odd.kind) + ": " + why + "; ";
    }
    if (!m_skipped.empty()) GTEST_SKIP() << m_skipped;
}

TEST_F(OddDataFileTest, ConfigurationKeepsItsDefaultsAndIsNotSavedOver) {
    for (const test::OddFile& odd : test::OddFiles()) {
        SCOPED_TRACE(odd.kind);
        const std::string config = Folder(odd, "config");
        std::string why;
        bool made = test::ExpectOddFilesLeftAsTheyWere(
            odd, {config + "config.xml"}, false,
            [&] {
                CFenwoConfig settings(config);
                EXPECT_EQ(settings.Load(), 0);
                EXPECT_EQ(settings.GetAutoUpdate(), 1);
                settings.SetTopmost(1);
                EXPECT_EQ(settings.Save(), 0);
            },  // and the destructor's save
            why);
        if (!made) m_skipped += std::string(odd.kind) + ": " + why + "; ";
    }
    if (!m_skipped.empty()) GTEST_SKIP() << m_skipped;
}

// A list that reads again as a file of its own is written as before.
TEST_F(OddDataFileTest, AListFoundRegularAgainIsWrittenAgain) {
    const std::string path = (m_root + "user/") + "wget_lt.xml";
    ASSERT_EQ(test::MakeOddFile("fifo", path), "");
    CWidgetListStore store(m_root + "config/", m_root + "widgets/");
    testing::internal::CaptureStderr();
    store.ReadRecent((m_root + "user/"));
    testing::internal::GetCapturedStderr();
    store.PutRecent("w1", "One");
    EXPECT_EQ(store.WriteRecent((m_root + "user/")), 0);
    std::filesystem::remove(path);
    store.ReadRecent((m_root + "user/"));
    store.PutRecent("w1", "One");
    EXPECT_EQ(store.WriteRecent((m_root + "user/")), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace kelo
