// The download queue and what may enter it: tasks taken out again before the worker reaches them, the room a
// download needs on the drive, and a package published in ten parts or more, whose part names are
// zero-padded.

#include "update/library/UpdateDownloader.h"
#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;
using namespace std::chrono_literals;

class QueueTest : public FlowFixture {};

// The first address is queued twice with different targets, before and after the other one, so
// removal has to match by address and take both entries.
TEST_F(QueueTest, RemovedTasksAreNotFetched) {
    m_host->PutFile("/download/a.bin", "first");
    m_host->PutFile("/download/b.bin", "second");
    fs::create_directories(m_root / "out");
    const std::string a = m_host->Url("/download/a.bin");
    CUpdateDownloader downloader;
    downloader.AddTask(DownloadTask(a, Path("out/a1.bin")));
    downloader.AddTask(DownloadTask(m_host->Url("/download/b.bin"), Path("out/b.bin")));
    downloader.AddTask(DownloadTask(a, Path("out/a2.bin")));
    // Every queued task of that address goes; an address that is not queued changes nothing.
    downloader.RemoveTask(a);
    downloader.RemoveTask(m_host->Url("/download/c.bin"));
    // The worker starts only after the removals; started earlier, it could already have taken a
    // task that the test wants gone.
    downloader.Start();
    auto deadline = kelo::test::TestDeadline();
    while (!fs::exists(Path("out/b.bin")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    downloader.Stop();
    EXPECT_EQ(ReadFile(Path("out/b.bin")), "second");
    EXPECT_FALSE(fs::exists(Path("out/a1.bin")));
    EXPECT_FALSE(fs::exists(Path("out/a2.bin")));
    // A missing file could also come from a failed download, so the host's log has to show that
    // the address was not requested at all.
    EXPECT_EQ(Requests("a.bin"), 0) << AnsweredLog();
    EXPECT_EQ(Requests("b.bin"), 1);
}

// With 51 MiB free a file of 1 MiB just fits, and one free byte less refuses it. A file of 2 MiB
// less one byte still fits, since its length is rounded down to 1 MiB.
TEST(FreeSpaceTest, ADownloadNeedsItsSizeAndFiftyMebibytesMore) {
    constexpr uint64_t MiB = 1048576;
    struct Case {
        uint64_t freeBytes;
        uint64_t length;
        bool room;
    } cases[] = {
        {51 * MiB, 1 * MiB, true},  {51 * MiB - 1, 1 * MiB, false}, {50 * MiB, 0, true},
        {50 * MiB - 1, 0, false},   {51 * MiB, 2 * MiB - 1, true},  // whole mebibytes: the file counts 1
        {60 * MiB, 10 * MiB, true}, {59 * MiB, 10 * MiB, false},    {0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasRoomForDownload(c.freeBytes, c.length), c.room) << c.freeBytes << " free, " << c.length;
}

TEST_F(QueueTest, APackageInTenPartsFetchesZeroPaddedPartsInOrder) {
    m_package += "# " + std::string(2000, 'p') + "\n";
    // Rounding up makes ten parts cover the whole package: 2050 bytes give parts of 206, nine of
    // them hold 1854 and substr cuts the last to 196. The padding above keeps the tenth part's
    // start inside the text.
    const size_t size = m_package.size() / 10 + 1;
    for (int k = 1; k <= 10; ++k) {
        std::string number = (k < 10 ? "0" : "") + std::to_string(k);
        m_host->PutFile(kPackagePath + number + "-10", m_package.substr((k - 1) * size, size));
    }
    Publish({{"mainfile", m_host->Url(std::string(kPackagePath) + "01-10")}});
    auto job = NewJob();
    Check(*job);
    const std::string log = AnsweredLog();
    size_t last = 0;
    for (int k = 1; k <= 10; ++k) {
        std::string part = std::string("KeloFenwoSetup.run") + (k < 10 ? "0" : "") + std::to_string(k) +
                           "-10 range=- status=200";
        // Each search begins at the top of the log, so a part requested before its predecessor
        // gives a smaller position and fails.
        size_t at = log.find(part);
        ASSERT_NE(at, std::string::npos) << part << "\n" << log;
        EXPECT_GT(at, last) << part;
        last = at;
    }
    EXPECT_EQ(Requests("status=404"), 0) << log;
    // Compared inside EXPECT_TRUE, a mismatch does not print both packages.
    EXPECT_TRUE(ReadFile(Work("KeloFenwoSetup.run")) == m_package);
    EXPECT_TRUE(fs::is_empty(Work("Temp")));
    EXPECT_EQ(Updater(), "install\n4\n6.10.360\n");
}

}  // namespace
