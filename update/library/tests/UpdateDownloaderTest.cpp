// The update downloader against the update-host peer: whole files, resumption by Range and every answer a
// server may give to it, the partial-file rules, failures, pacing and stopping, and the bounds a hostile
// host meets (the description's size, hosts that stall or never accept).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "tests/support/InheritedDescriptors.h"
#include "tests/support/TimeOutCheck.h"
#include "update/library/UpdateDownloader.h"
#include "update/library/tests/UpdateTestSupport.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;
using namespace std::chrono_literals;

// A file whose bytes tell their offset apart.
std::string Pattern(size_t size, int seed = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}

class DownloaderTest : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        m_file = Pattern(300000);
        m_host->PutFile("/download/pkg.bin", m_file);
        fs::create_directories(m_root / "out");
    }

    // Runs one task to its end (the worker gone); false when it did not end in time.
    // Until the task ends, within the test's own time or the limit when given.
    bool Run(CUpdateDownloader& downloader, const UpdateDownloadTask& task,
             std::optional<std::chrono::milliseconds> limit = {}) {
        downloader.AddTask(task);
        downloader.Start();
        auto deadline = kelo::test::WaitDeadline(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            if (downloader.IsPackageDone() || downloader.IsDescriptionDone() || downloader.IsIncomplete()) {
                downloader.Stop();
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string Target() const { return (m_root / "out" / "pkg.bin").string(); }
    std::string Partial() const { return Target() + ".zqd"; }

    std::string m_file;
};

TEST_F(DownloaderTest, EveryAnswerToAResumeEndsInAWholeFileOrAnUntouchedTarget) {
    enum class Start { kNone, kHead, kJunk, kWhole, kLonger };
    struct Case {
        const char* name;
        const char* mode;
        Start partial;
        bool done;
        const char* logged;   // in the host's log line of the request
        size_t partialAfter;  // size of the partial file when the task ended incomplete
    } cases[] = {
        {"fresh", "", Start::kNone, true, "range=- status=200 sent=300000", 0},
        // Only the missing bytes move.
        {"resumed", "", Start::kHead, true, "range=bytes=100000- status=206 sent=200000", 0},
        // A server that ignores Range: the partial file is written again from its start.
        {"ignores range", "norange", Start::kJunk, true, "status=200 sent=300000", 0},
        // The partial file holds the whole file already: nothing is read.
        {"already whole", "", Start::kWhole, true, "range=bytes=300000- status=416 sent=0", 0},
        // Longer than the file: not this file's partial; discarded, the target stays as it was.
        {"longer", "", Start::kLonger, false, "status=416", 0},
        // A range that does not continue the partial file cannot be joined.
        {"bad range", "badrange", Start::kHead, false, "status=206", 0},
        {"dropped", "drop1000", Start::kNone, false, "sent=1000", 1000},
        {"not found", "404", Start::kNone, false, "status=404", 0},
        {"no length", "nolength", Start::kNone, false, "status=200", 0},
        // 1 EiB announced: refused for the free space before a byte is written (the host closes after 64
        // KiB).
        {"larger than the disk", "huge1099511627776drop65536", Start::kNone, false, "status=200", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Partial());
        WriteFile(Target(), "the good old file");
        if (c.partial == Start::kHead) WriteFile(Partial(), m_file.substr(0, 100000));
        if (c.partial == Start::kJunk) WriteFile(Partial(), std::string(100000, 'x'));
        if (c.partial == Start::kWhole) WriteFile(Partial(), m_file);
        if (c.partial == Start::kLonger) WriteFile(Partial(), m_file + "tail");
        AnsweredLog();
        fs::remove(m_host->Root() / "requests.log");
        CUpdateDownloader downloader;
        ASSERT_TRUE(Run(downloader, DownloadTask(m_host->Url("/download/pkg.bin", c.mode), Target())));
        EXPECT_EQ(downloader.IsPackageDone(), c.done);
        EXPECT_EQ(downloader.IsIncomplete(), !c.done);
        EXPECT_FALSE(downloader.IsDescriptionDone());
        EXPECT_EQ(Requests(c.logged), 1) << AnsweredLog();
        if (c.done) {
            EXPECT_TRUE(ReadFile(Target()) == m_file);
            EXPECT_FALSE(fs::exists(Partial()));
        } else {
            EXPECT_EQ(ReadFile(Target()), "the good old file");
            EXPECT_EQ(fs::file_size(Partial()), c.partialAfter);
        }
    }
}

TEST_F(DownloaderTest, AnInterruptedDownloadResumesWithTheMissingBytesOnly) {
    CUpdateDownloader downloader;
    ASSERT_TRUE(Run(downloader, DownloadTask(m_host->Url("/download/pkg.bin", "dropfirst120000"), Target())));
    EXPECT_TRUE(downloader.IsIncomplete());
    EXPECT_EQ(fs::file_size(Partial()), 120000u);
    downloader.StopAndReset();
    EXPECT_FALSE(downloader.IsIncomplete());
    ASSERT_TRUE(Run(downloader, DownloadTask(m_host->Url("/download/pkg.bin", "dropfirst120000"), Target())));
    EXPECT_TRUE(downloader.IsPackageDone());
    EXPECT_TRUE(ReadFile(Target()) == m_file);
    EXPECT_EQ(Requests("range=bytes=120000- status=206 sent=180000"), 1) << AnsweredLog();
}

TEST_F(DownloaderTest, DescriptionsSetTheirOwnFlag) {
    m_host->PutFile("/download/Update.xml", "<?xml version=\"1.0\"?><update/>");
    std::string target = (m_root / "out" / "Update.bk").string();
    CUpdateDownloader downloader;
    ASSERT_TRUE(Run(downloader, DownloadTask(m_host->Url("/download/Update.xml"), target)));
    EXPECT_TRUE(downloader.IsDescriptionDone());
    EXPECT_FALSE(downloader.IsPackageDone());
    EXPECT_EQ(ReadFile(target), "<?xml version=\"1.0\"?><update/>");
    EXPECT_FALSE(fs::exists(target + ".zqd"));
}

struct CallbackLog {
    std::mutex lock;
    std::vector<std::string> events;
};
CallbackLog g_callbacks;

TEST_F(DownloaderTest, RequestsWithoutAHostFailAndReportTheirError) {
    auto* downloader = new CUpdateDownloader;
    downloader->SetCallbacks(
        [](const UpdateDownloadTask& task, int32_t data, bool last) {
            std::lock_guard hold(g_callbacks.lock);
            g_callbacks.events.push_back(std::string("done ") + task.url + " " + std::to_string(data) + " " +
                                         (last ? "last" : "more"));
        },
        [](const UpdateDownloadTask& task, int32_t data, bool last) {
            std::lock_guard hold(g_callbacks.lock);
            g_callbacks.events.push_back(std::string("error ") + task.url + " " + std::to_string(data) + " " +
                                         (last ? "last" : "more"));
        },
        nullptr, 7);
    downloader->AddTask(DownloadTask("http:///nohost", Target()));
    downloader->AddTask(DownloadTask(m_host->Url("/download/pkg.bin"), Target()));
    downloader->Start();
    auto deadline = kelo::test::TestDeadline();
    while (!downloader->IsPackageDone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The first task failed, the second one still ran.
    EXPECT_TRUE(downloader->IsPackageDone());
    EXPECT_FALSE(downloader->IsIncomplete());
    auto reported = [] {
        std::lock_guard hold(g_callbacks.lock);
        return g_callbacks.events.size() >= 2;
    };
    while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    downloader->Shutdown();  // joins the callback threads
    // Each callback runs on a thread of its own, so they may come in either order.
    std::lock_guard hold(g_callbacks.lock);
    std::sort(g_callbacks.events.begin(), g_callbacks.events.end());
    EXPECT_EQ(g_callbacks.events,
              (std::vector<std::string>{"done " + m_host->Url("/download/pkg.bin") + " 7 last",
                                        "error http:///nohost 7 more"}));
}

TEST_F(DownloaderTest, AWriteThatFailsEndsTheTaskInsteadOfStalling) {
    // A file-size limit stands in for a full disk: the write fails with EFBIG as it would with ENOSPC.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 50000;
    setrlimit(RLIMIT_FSIZE, &limit);
    CUpdateDownloader downloader;
    bool ended = Run(downloader, DownloadTask(m_host->Url("/download/pkg.bin"), Target()));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(downloader.IsIncomplete());
    EXPECT_FALSE(downloader.IsPackageDone());
}

TEST_F(DownloaderTest, StoppingEndsASlowTransferAtOnceAndKeepsWhatArrived) {
    CUpdateDownloader never;
    auto before = std::chrono::steady_clock::now();
    never.Stop();  // never started: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

    CUpdateDownloader downloader;
    downloader.SetPacing(0, 65536);
    EXPECT_EQ(downloader.ChunkBytes(), 32768u);
    downloader.AddTask(DownloadTask(m_host->Url("/download/pkg.bin", "slow200"), Target()));
    downloader.Start();
    auto deadline = kelo::test::TestDeadline();
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(Partial()) || fs::file_size(Partial()) == 0))
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(fs::file_size(Partial()), 0u);
    before = std::chrono::steady_clock::now();
    downloader.StopAndReset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(downloader.IsIncomplete());
    EXPECT_FALSE(downloader.IsPackageDone());
    EXPECT_LT(fs::file_size(Partial()), m_file.size());
}

// The transfer's connection is close-on-exec: the updater starts the installer while the client's
// downloads may run.
TEST_F(DownloaderTest, ItsConnectionPassesToNoStartedProgram) {
    CUpdateDownloader downloader;
    downloader.SetPacing(0, 65536);
    downloader.AddTask(DownloadTask(m_host->Url("/download/pkg.bin", "slow200"), Target()));
    downloader.Start();
    auto deadline = kelo::test::TestDeadline();
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(Partial()) || fs::file_size(Partial()) == 0))
        std::this_thread::sleep_for(5ms);
    const std::vector<int> connections = kelo::test::DescriptorsTo(m_host->Port());
    EXPECT_FALSE(connections.empty());
    for (int fd : connections) EXPECT_FALSE(kelo::test::Inheritable(fd));
    downloader.StopAndReset();
}

TEST_F(DownloaderTest, ADescriptionAboveItsCapIsRefusedBeforeItIsWritten) {
    constexpr uint64_t kCap = 16ull << 20;
    std::string target = (m_root / "out" / "Update.bk").string();
    struct Case {
        const char* name;
        const char* mode;
        uint64_t partial;  // bytes already downloaded
        const char* logged;
    } cases[] = {
        {"announced whole", "huge64", 0, "range=- status=200"},
        // Only 1 MiB is missing, but the whole is past the cap.
        {"resumed", "huge17", kCap, "range=bytes=16777216- status=206"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        fs::remove(target + ".zqd");
        WriteFile(target + ".zqd", "");
        fs::resize_file(target + ".zqd", c.partial);
        AnsweredLog();
        fs::remove(m_host->Root() / "requests.log");
        CUpdateDownloader downloader;
        ASSERT_TRUE(
            Run(downloader, DownloadTask(m_host->Url("/download/Fenwo2/Update.xml", c.mode), target)));
        EXPECT_TRUE(downloader.IsIncomplete());
        EXPECT_FALSE(downloader.IsDescriptionDone());
        EXPECT_FALSE(fs::exists(target));
        std::error_code missing;
        EXPECT_EQ(fs::file_size(target + ".zqd", missing), c.partial) << missing.message();
        // The host stopped sending when the client went away, long before the cap.
        std::smatch sent;
        std::string log = AnsweredLog();
        ASSERT_TRUE(std::regex_search(log, sent, std::regex(std::string(c.logged) + " sent=(\\d+)"))) << log;
        EXPECT_LT(std::stoull(sent[1]), kCap);
    }
}

// Each is given up once its time-out (a second here) has passed, and not much later.
TEST_F(DownloaderTest, AHostThatStallsOrNeverAcceptsIsGivenUp) {
    WriteSettings({"UpdateLowSpeedLimit=1000000", "UpdateLowSpeedTime=1", "UpdateConnectTimeout=1"});
    const auto timeOut = std::chrono::milliseconds(1000);
    // A listener whose queue of connections is full: the next connection attempt is never answered.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string unanswered =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/download/pkg.bin";
    struct Case {
        const char* name;
        std::string url;
        bool keepsBytes;  // the partial file keeps what arrived, for the next attempt
    } cases[] = {
        {"stops in the status line", m_host->Url("/download/pkg.bin", "stall5"), false},
        {"stops in the body", m_host->Url("/download/pkg.bin", "stall1000"), true},
        // 64 KiB a second, for 5 s: below the limit of the settings.
        {"trickles", m_host->Url("/download/pkg.bin", "slow500"), true},
        {"never accepts", unanswered, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Partial());
        fs::remove(Target());
        CUpdateDownloader downloader;
        kelo::test::Stopwatch watch;
        ASSERT_TRUE(Run(downloader, DownloadTask(c.url, Target()), kelo::test::TimeOutLimit(timeOut)));
        EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), timeOut));
        EXPECT_TRUE(downloader.IsIncomplete());
        EXPECT_FALSE(fs::exists(Target()));
        EXPECT_EQ(fs::exists(Partial()) && fs::file_size(Partial()) > 0, c.keepsBytes);
    }
    close(filler);
    close(listener);
}

TEST(DownloadTaskTest, TextsThatDoNotFitAreRefused) {
    UpdateDownloadTask task;
    EXPECT_TRUE(SetTaskText(task.url, std::string(255, 'a')));
    EXPECT_FALSE(SetTaskText(task.url, std::string(256, 'a')));
    EXPECT_EQ(task.url[0], '\0');
}

}  // namespace
