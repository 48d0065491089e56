// What the user is told when the update cannot go on: the updater cannot be started, the package vanished
// before it could be installed, the target of a download cannot be recorded, the install folder is too long
// for the installer's arguments. Each message has the product's texts and says what is kept.

#include "update/library/UpdateDownloader.h"
#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;
using Message = HookedJob::Message;

class MessageTest : public FlowFixture {};

TEST_F(MessageTest, AVerifiedPackageThatCannotBeHandedToTheUpdater) {
    struct Case {
        const char* name;
        const char* type;
        bool updaterMissing;
        bool packageGone;  // removed while the prompt is open
        Message message;
        bool localKept;
    } cases[] = {
        {"no updater for a type 4", "4", true, false, {"不退出安装，运行Zentor.exe失败！", false}, false},
        {"no updater", "2", true, false, {"升级失败，升级文件损毁，请重新安装Fenwo安装包！", false}, false},
        {"package gone", "2", false, true, {"升级失败，请重启Fenwo进行升级！", true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.updaterMissing) fs::rename(Install("Zentor"), Path("zentor.keep"));
        Publish({{"type", c.type}});
        auto job = NewJob();
        job->answer = kPromptNow;
        if (c.packageGone) job->duringPrompt = [&] { fs::remove(Work("KeloFenwoSetup.run")); };
        Check(*job);
        EXPECT_EQ(job->prompts.size(), 1u);
        EXPECT_EQ(job->shown, std::vector<Message>{c.message});
        EXPECT_EQ(fs::exists(Work("Update.xml")), c.localKept);
        EXPECT_FALSE(fs::exists(Path("zentor.log")));
        if (c.updaterMissing) fs::rename(Path("zentor.keep"), Install("Zentor"));
    }
}

TEST_F(MessageTest, ATargetThatCannotBeRecordedIsShownAndEmptiesTheWorkFolder) {
    Publish();
    auto job = NewJob();
    int32_t build = 361;
    ASSERT_EQ(job->CheckUpdate(&build, "6.10.360", 4), 1);
    // The description timer hands over to the package timer once the package download is queued.
    ASSERT_TRUE(Pump([&] { return job->PackageTimerRunning() || !job->DescriptionTimerRunning(); }));
    ASSERT_TRUE(job->PackageTimerRunning());
    // The download ends on the worker; the package timer only looks at it while this thread pumps.
    auto deadline = kelo::test::TestDeadline();
    while (!job->Downloader().IsPackageDone() && !job->Downloader().IsIncomplete() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(job->Downloader().IsPackageDone());
    {
        // No file may grow now: recording the target in the local description fails.
        kelo::test::FileSizeLimit full(16);
        ASSERT_TRUE(Pump([&] { return !job->PackageTimerRunning(); }));
    }
    const Message told = {"升级失败！请确保 " + Work("Update.xml") + " 文件有可写权限。", true};
    EXPECT_EQ(job->shown, std::vector<Message>{told});
    EXPECT_TRUE(job->prompts.empty());
    EXPECT_FALSE(fs::exists(Work("Update.xml")));
    EXPECT_FALSE(fs::exists(Work("Update.bk")));
    EXPECT_FALSE(fs::exists(Path("zentor.log")));
}

TEST_F(MessageTest, AnInstallFolderTooLongForTheInstallersArgumentsIsTold) {
    // "fullpath=" and the folder may take 259 characters.
    struct Case {
        size_t folderLength;
        std::vector<Message> shown;
    } cases[] = {{250, {}}, {251, {{"路径过长！", false}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folderLength);
        Reset();
        const std::string base = InstallFolder() + "/";
        ASSERT_LT(base.size(), c.folderLength);
        const std::string folder = base + std::string(c.folderLength - base.size(), 'f');
        auto job = NewJob(folder);
        EXPECT_EQ(job->InstallFile(0), 1);
        EXPECT_EQ(job->shown, c.shown);
    }
}

}  // namespace
