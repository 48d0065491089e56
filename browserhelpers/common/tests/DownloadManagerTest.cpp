// The download manager on a window of this thread, against the web-service peer and a recording client
// window in another process.

#include "browserhelpers/common/DownloadManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "browserhelpers/common/ClientMessaging.h"
#include "browserhelpers/common/DownloadTransfer.h"
#include "browserhelpers/common/tests/HelperTestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "tests/peers/RawHttpPeer.h"
#include "tests/peers/StalledListener.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TimeOutCheck.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using fs::exists;

// The host's reports, in the order they arrived.
class Reports : public IDownloadReports {
public:
    // Workers call this as well as the host's thread, so every report goes through Add and its
    // lock. A line has the form kind, id, value: "status w1 4".
    void OnTaskStatus(int32_t status, const std::string& id) override {
        Add("status " + id + " " + std::to_string(status));
    }
    void OnTaskProgress(int32_t progress, const std::string& id) override {
        Add("progress " + id + " " + std::to_string(progress));
    }
    void OnTaskFinish(int32_t result, const std::string& id) override {
        Add("finish " + id + " " + std::to_string(result));
    }
    // Returns a copy made under the lock, so a caller can walk the lines while workers go on
    // adding to the original.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }
    // Picks the values reported for one id and one kind, in order of arrival. The space that ends
    // the prefix keeps id "w" from matching "w1". The value starts after both words and their two
    // spaces: for "status big 4" that is 6 + 3 + 2 = 11, which leaves "4".
    std::vector<std::string> Of(const std::string& id, const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.rfind(kind + " " + id + " ", 0) == 0)
                out.push_back(line.substr(kind.size() + id.size() + 2));
        return out;
    }

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lines.push_back(line);
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// The test's own thread plays the host's thread: it owns the window, calls the operations and
// pumps the messages. A posted completion is handled only while a wait or PumpPendingMessages
// runs, so between two pumps the task table changes only through the test's own calls, while
// workers may still write status and progress.
class DownloadManagerTest : public helpertest::HelperTest {
protected:
    void SetUp() override {
        HelperTest::SetUp();
        ASSERT_TRUE(m_window.Create("PontekTestHost", ""));
        // The handler reads m_manager through this when a message arrives, so it may be set before
        // the manager exists. It must not free the completion, which belongs to the message.
        m_window.OnMessage(WM_DOWNLOAD_COMPLETE, [this](WPARAM, LPARAM lParam) {
            m_manager->OnDownloadComplete(*reinterpret_cast<DownloadCompletion*>(lParam));
            return LRESULT{0};
        });
        m_manager = std::make_unique<CDownloadManager>(&m_reports);
        m_manager->SetHostWindow(m_window.GetHwnd());
    }
    void TearDown() override {
        // The manager goes first: its destructor stops the transfers, whose workers still report
        // to m_reports and post to the window until then. Destroying the window earlier would
        // leave them a dead handle.
        m_manager.reset();
        m_window.Destroy();
        HelperTest::TearDown();
    }

    int32_t Download(const std::string& url, const std::string& id, const std::string& version = "1.0",
                     const char* user = "") {
        // The value -7 is neither a result nor a status in these tests, so finding it afterwards
        // shows that the manager did not write the output.
        int32_t result = -7;
        EXPECT_EQ(m_manager->Download(url.c_str(), id.c_str(), version.c_str(), user, result),
                  PageCall::kDone);
        return result;
    }
    // Gives -7 for an id that is not in the table, because GetStatus then leaves the output alone.
    // The tests use this to see that a task was removed or never made.
    int32_t Status(const std::string& id) {
        int32_t out = -7;
        m_manager->GetStatus(id.c_str(), out);
        return out;
    }
    int32_t Progress(const std::string& id) {
        int32_t out = -7;
        m_manager->GetProgress(id.c_str(), out);
        return out;
    }
    // The waits take the test's own time, unless given a limit.
    bool WaitFinished(const std::string& id, std::optional<std::chrono::milliseconds> limit = {}) {
        // The finished flag is also 1 for a task that failed, so callers check the status after
        // this wait. Without a limit, -1 is passed on.
        return kelo::test::PumpUntil(
            [&] {
                int32_t out = 0;
                return m_manager->Finished(id.c_str(), out) && out == 1;
            },
            limit ? static_cast<int>(limit->count()) : -1);
    }
    // Pumps until the task reports the status (requests held by the peer show 8, request sent).
    bool WaitStatus(const std::string& id, int32_t status) {
        // This samples the current status and can miss one that passes quickly. Wait for a status
        // that lasts, such as that of a request the peer holds back.
        return kelo::test::PumpUntil([&] { return Status(id) == status; });
    }
    std::string Package(const std::string& id) const { return m_install + "widgets/" + id + ".fenwo"; }
    std::string Temp(const std::string& id) const { return m_install + "tmp/" + id + ".fenwo.tmp"; }

    MessageWindow m_window;
    Reports m_reports;
    // Declared after m_reports, which it borrows, so it is destroyed before it even if TearDown
    // did not run.
    std::unique_ptr<CDownloadManager> m_manager;
};

// The texts are compared whole, because the order of the fields differs between commands and so
// does the handling of a missing user. The offer drops usr for a null user, the start command
// drops it for an empty one, and the list and install commands write an empty "usr=".
TEST(SchemeCommandTextTest, EveryTextByteForByte) {
    const std::string user = "u7";
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {ListFullCommand("u7"), "KeloFenwo://|usr=u7|method=304|"},
        {ListFullCommand(""), "KeloFenwo://|usr=|method=304|"},
        {OfferCommand("w1", &user, "1.2"), "KeloFenwo://|id=w1|usr=u7|method=303|version=1.2|"},
        {OfferCommand("w1", nullptr, "1.2"), "KeloFenwo://|id=w1|method=303|version=1.2|"},
        {InstallCommand("w1", "", "1.2", "/i/widgets/w1.fenwo"),
         "KeloFenwo://|id=w1|usr=|version=1.2|file=/i/widgets/w1.fenwo|method=301|"},
        {StartCommand("w1", "u7"), "KeloFenwo://|id=w1|usr=u7|method=302|"},
        {StartCommand("w1", ""), "KeloFenwo://|id=w1|method=302|"},
        {ListTimeCommand("u7", -1234567890123), "KeloFenwo://|usr=u7|method=305|updatetime=-1234567890123|"},
        {CancelCommand("w1"), "KeloFenwo://|id=w1|method=306|"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST_F(DownloadManagerTest, ARoundOfTheOperationsSendsTheseTextsToTheClient) {
    ASSERT_TRUE(ServePackage("w1.fenwo", "w1", "1.0"));
    // Each entry sets the client's answer to one method. The 5 for method 302 is an arbitrary
    // value that must come back unchanged through Execute.
    StartRecordingClient({"301=1", "302=5"});
    EXPECT_EQ(Download(FileUrl("w1.fenwo"), "w1", "1.0", "u7"), 0);
    ASSERT_TRUE(WaitFinished("w1"));
    EXPECT_EQ(Status("w1"), kDownloadDone);
    EXPECT_EQ(Progress("w1"), 100);
    EXPECT_TRUE(exists(Package("w1")));
    EXPECT_FALSE(exists(Temp("w1")));
    // Present now: the next download asks with 303 first, whose default answer 0 ends it at once.
    EXPECT_EQ(Download(FileUrl("w1.fenwo"), "w1", "1.0", ""), 0);
    int32_t answer = -7;
    EXPECT_EQ(m_manager->Execute("w1", "u7", answer), PageCall::kDone);
    EXPECT_EQ(answer, 5);
    EXPECT_EQ(m_manager->UpdateListTime("u7", 1234567890123), PageCall::kDone);
    EXPECT_EQ(m_manager->Cancel("w1"), PageCall::kDone);
    EXPECT_EQ(m_manager->Cancel("unknown"), PageCall::kDone);
    // The whole log is compared, so an extra, missing or reordered command fails the test. Each
    // download asks 304 first; the first one sends no 303 because the package is not there yet. A
    // cancel sends 306 even for an id without a task.
    EXPECT_EQ(ClientLog(),
              (std::vector<std::string>{
                  "2 KeloFenwo://|usr=u7|method=304|",
                  "2 KeloFenwo://|id=w1|usr=u7|version=1.0|file=" + Package("w1") + "|method=301|",
                  "2 KeloFenwo://|usr=|method=304|",
                  "2 KeloFenwo://|id=w1|usr=|method=303|version=1.0|",
                  "2 KeloFenwo://|id=w1|usr=u7|method=302|",
                  "2 KeloFenwo://|usr=u7|method=305|updatetime=1234567890123|",
                  "2 KeloFenwo://|id=w1|method=306|",
                  "2 KeloFenwo://|id=unknown|method=306|",
              }));
    // The cancel removed the task.
    EXPECT_EQ(Status("w1"), -7);
}

TEST_F(DownloadManagerTest, TheTransferReportsItsStagesAndProgress) {
    ASSERT_TRUE(ServePackage("big.fenwo", "big", "1.0", 64 * 1024));
    StartRecordingClient({"301=1"});
    EXPECT_EQ(Download(FileUrl("big.fenwo", "slow"), "big"), 0);
    ASSERT_TRUE(WaitFinished("big"));
    EXPECT_EQ(Status("big"), kDownloadDone);
    // Finding, connecting, request sent, data begun, ended; then the finish.
    std::vector<std::string> statuses = m_reports.Of("big", "status");
    // The request stage arrives as bind status 11 and is stored as 8. Stage 5 writes progress and
    // no status, so no "5" appears, and the final 10 comes through OnTaskFinish instead of as a
    // status report.
    EXPECT_EQ(statuses, (std::vector<std::string>{"1", "2", "8", "4", "6"}));
    std::vector<std::string> progress = m_reports.Of("big", "progress");
    // More than three reports show that progress came in steps. The check also has to stop the
    // test here, since back() below needs a list that is not empty.
    ASSERT_GT(progress.size(), 3u);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(std::stoi(progress[i - 1]), std::stoi(progress[i]));
    EXPECT_EQ(progress.back(), "100");
    EXPECT_EQ(m_reports.Of("big", "finish"), std::vector<std::string>{"10"});

    // Without a length the progress stays 0 until the end.
    ASSERT_TRUE(ServePackage("nolen.fenwo", "nolen", "1.0"));
    EXPECT_EQ(Download(FileUrl("nolen.fenwo", "nolength"), "nolen"), 0);
    ASSERT_TRUE(WaitFinished("nolen"));
    // With no known length the total reaches the manager as 0, which leaves the progress alone.
    // The 100 read next is therefore set when the task finishes, without a progress report.
    EXPECT_TRUE(m_reports.Of("nolen", "progress").empty());
    EXPECT_EQ(Progress("nolen"), 100);
    EXPECT_EQ(Status("nolen"), kDownloadDone);

    // A redirect to another web address is followed and reported.
    EXPECT_EQ(Download(Origin() + "/goto?to=" + FileUrl("nolen.fenwo"), "moved"), 0);
    ASSERT_TRUE(WaitFinished("moved"));
    EXPECT_EQ(Status("moved"), kDownloadDone);
    // The redirect's header block gives 3, and the request that follows opens a new connection,
    // hence the second 2 and 8. On a reused connection SocketReady would not run and the second 2
    // would be absent.
    EXPECT_EQ(m_reports.Of("moved", "status"),
              (std::vector<std::string>{"1", "2", "8", "3", "2", "8", "4", "6"}));
}

TEST_F(DownloadManagerTest, FailedTransfersEndTheTaskWithNine) {
    // This cap of 1,048,576 bytes ends the "endless" case: WriteBody returns 0 for the chunk that
    // would pass it, and libcurl takes the short count as a write error.
    WriteSettings("MaxPackageBytes=1048576\n");
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0", 8 * 1024));
    // This body can be transferred in full, so its failure has to come from the check of the
    // package after the transfer, before the client is told.
    std::ofstream(m_root / "peer" / "files" / "junk.fenwo") << "not a package";
    StartRecordingClient({"301=1"});
    struct Case {
        std::string id;
        std::string url;
    } cases[] = {
        {"missing", FileUrl("nothing.fenwo")},
        {"notfound", FileUrl("p.fenwo", "404")},
        {"servererror", FileUrl("p.fenwo", "500")},
        {"dropped", FileUrl("p.fenwo", "drop")},
        {"endless", FileUrl("p.fenwo", "endless")},
        {"junk", FileUrl("junk.fenwo")},
        {"tofile", Origin() + "/goto?to=file:///etc/passwd"},
        {"toftp", Origin() + "/goto?to=ftp://127.0.0.1/p.fenwo"},
        {"nobody", "http://127.0.0.1:1/p.fenwo"},
    };
    // Each case has an id of its own, which keeps its reports apart from the others. The "tofile"
    // and "toftp" cases start at an http address that Download accepts; the protocols allowed for
    // redirects are what stops them.
    for (const Case& c : cases) {
        EXPECT_EQ(Download(c.url, c.id), 0) << c.id;
        ASSERT_TRUE(WaitFinished(c.id)) << c.id;
        EXPECT_EQ(Status(c.id), kDownloadFailed) << c.id;
        EXPECT_EQ(Progress(c.id), 0) << c.id;
        EXPECT_EQ(m_reports.Of(c.id, "finish"), std::vector<std::string>{"9"}) << c.id;
        EXPECT_FALSE(exists(Package(c.id))) << c.id;
        EXPECT_FALSE(exists(Temp(c.id))) << c.id;
    }
    // None reached the client.
    for (const std::string& line : ClientLog()) EXPECT_EQ(line.find("method=301"), std::string::npos) << line;
}

// The transfer's connection is close-on-exec: the browser that hosts the helper starts programs of its own.
TEST_F(DownloadManagerTest, ItsConnectionPassesToNoStartedProgram) {
    // The peer never answers, so the stall time-out is what ends this transfer. Two seconds leave
    // time to inspect the open connection first.
    WriteSettings("HelperStallTimeoutMs=2000\n");
    StartRecordingClient({"301=1"});
    rawpeer::RawHttpPeer silent({rawpeer::ReadHead(), rawpeer::Silence()});
    EXPECT_EQ(Download(silent.Address("/p.fenwo"), "held"), 0);
    // The request has to reach the peer before the descriptors are listed, otherwise there might
    // be no connection to find.
    ASSERT_TRUE(silent.WaitRequest(0));
    const std::vector<int> connections = kelo::test::DescriptorsTo(silent.Port());
    // Without this check an empty list would let the loop below pass without testing anything.
    EXPECT_FALSE(connections.empty());
    for (int fd : connections) EXPECT_FALSE(kelo::test::Inheritable(fd));
    ASSERT_TRUE(WaitFinished("held"));
}

TEST_F(DownloadManagerTest, AServerThatStallsFailsTheTransferOnceItsTimeOutHasPassed) {
    // Each case fails once its time-out has passed, and not much later: a connection never accepted after the
    // connect time-out, a server silent after the request or in the middle of the body after the stall
    // time-out, to the millisecond (libcurl's own count of a stall, an average in whole seconds, would end
    // the second one seconds late).
    using namespace std::chrono_literals;
    // The two limits differ so that a case ended by the wrong one shows in its timing. For the
    // stall, RunTransfer waits at most 500 ms minus the idle time, while libcurl's own limit is
    // rounded up to (500 + 999) / 1000 = 1 second.
    WriteSettings("HelperConnectTimeoutMs=1000\nHelperStallTimeoutMs=500\n");
    StartRecordingClient({"301=1"});
    // While no connection is made lastActivity stays unset, so the stall check is skipped and the
    // connect time-out alone ends this case.
    stalledpeer::StalledListener unanswered;
    ASSERT_GT(unanswered.Port(), 0);
    rawpeer::RawHttpPeer silent({rawpeer::ReadHead(), rawpeer::Silence()});
    rawpeer::RawHttpPeer halfway(
        {rawpeer::ReadHead(),
         rawpeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(1024, 'x')),
         rawpeer::Silence()});
    struct Case {
        std::string id;
        std::string url;
        rawpeer::RawHttpPeer* peer;  // sees the helper close the connection
        std::chrono::milliseconds timeOut;
    } cases[] = {
        {"noconnect", unanswered.Address("/p.fenwo"), nullptr, 1000ms},
        {"noanswer", silent.Address("/p.fenwo"), &silent, 500ms},
        {"halfway", halfway.Address("/p.fenwo"), &halfway, 500ms},
    };
    for (const Case& c : cases) {
        // The watch starts before Download, so the measured time covers the whole way from the
        // call to the handled completion.
        kelo::test::Stopwatch watch;
        EXPECT_EQ(Download(c.url, c.id), 0) << c.id;
        ASSERT_TRUE(WaitFinished(c.id, kelo::test::TimeOutLimit(c.timeOut))) << c.id;
        EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), c.timeOut)) << c.id;
        EXPECT_EQ(Status(c.id), kDownloadFailed) << c.id;
        EXPECT_EQ(m_reports.Of(c.id, "finish"), std::vector<std::string>{"9"}) << c.id;
        EXPECT_FALSE(exists(Package(c.id))) << c.id;
        EXPECT_FALSE(exists(Temp(c.id))) << c.id;
        if (c.peer) {
            // The peer must see the connection close: a failed transfer may not leave its socket
            // open. The listener case has no peer to ask.
            EXPECT_TRUE(c.peer->WaitEnded(0)) << c.id;
        }
    }
    EXPECT_EQ(m_manager->RunningCount(), 0);
}

TEST_F(DownloadManagerTest, TheFourthDownloadWaitsAndWaitingTasksStartInIdOrder) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"301=1"});
    for (const char* id : {"z1", "z2", "z3"}) {
        EXPECT_EQ(Download(FileUrl("p.fenwo", std::string("hold") + id), id), 0);
        // Waiting for each request makes sure that all three places are taken by held transfers
        // before the next downloads are asked for.
        ASSERT_TRUE(WaitStatus(id, kDownloadRequestSent)) << id;
    }
    EXPECT_EQ(m_manager->RunningCount(), 3);
    // Requested in the order y, x: both wait.
    for (const char* id : {"y", "x"}) {
        // These are requested against the order of their ids, so that starting by request and
        // starting by id give different results.
        EXPECT_EQ(Download(FileUrl("p.fenwo", std::string("hold") + id), id), 0);
        EXPECT_EQ(Status(id), kDownloadCreated);
        EXPECT_FALSE(m_manager->HasThread(id));
    }
    ASSERT_TRUE(Release("z2"));
    ASSERT_TRUE(WaitFinished("z2"));
    EXPECT_EQ(Status("z2"), kDownloadDone);
    // The freed place goes to x, first in id order.
    EXPECT_TRUE(m_manager->HasThread("x"));
    // No messages are pumped between the wait for z2 and these checks, so x was started while z2's
    // completion was being handled. The table is a std::map, which yields x before y.
    EXPECT_FALSE(m_manager->HasThread("y"));
    EXPECT_EQ(Status("y"), kDownloadCreated);
    EXPECT_EQ(m_manager->RunningCount(), 3);
    // All holds are opened before any wait, because y cannot start until one of the others gives
    // up its place.
    for (const char* id : {"z1", "z3", "x", "y"}) ASSERT_TRUE(Release(id));
    for (const char* id : {"z1", "z3", "x", "y"}) {
        ASSERT_TRUE(WaitFinished(id)) << id;
        EXPECT_EQ(Status(id), kDownloadDone) << id;
    }
    EXPECT_EQ(m_manager->RunningCount(), 0);
}

TEST_F(DownloadManagerTest, DownloadingARunningIdStartsItAgain) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"301=1"});
    EXPECT_EQ(Download(FileUrl("p.fenwo", "holdfirst"), "w"), 0);
    ASSERT_TRUE(WaitStatus("w", kDownloadRequestSent));
    // The running transfer is stopped and a new one starts from the beginning.
    EXPECT_EQ(Download(FileUrl("p.fenwo", "holdsecond"), "w"), 0);
    EXPECT_TRUE(m_manager->HasThread("w"));
    // One, not two: the stopped transfer has given its place back before the new one counts.
    EXPECT_EQ(m_manager->RunningCount(), 1);
    ASSERT_TRUE(Release("first"));
    ASSERT_TRUE(Release("second"));
    ASSERT_TRUE(WaitFinished("w"));
    EXPECT_EQ(Status("w"), kDownloadDone);
    // The stopped worker posts no completion, so releasing "first" adds no finish. The single 10
    // belongs to the second transfer.
    EXPECT_EQ(m_reports.Of("w", "finish"), std::vector<std::string>{"10"});
    EXPECT_EQ(RequestsFor("/_/holdfirst/"), 1u);
    EXPECT_EQ(RequestsFor("/_/holdsecond/"), 1u);
    EXPECT_EQ(m_manager->RunningCount(), 0);
}

TEST_F(DownloadManagerTest, TheClientsAnswersDecide) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));

    // 304 answered 1 (the user's list is full): result 3 and no task; a running transfer was stopped first.
    StartRecordingClient({"304=1"});
    // A result of 3 ends the call before a task is made, as the -7 and the absence of file
    // requests below show.
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "full"), 3);
    EXPECT_EQ(Status("full"), -7);
    EXPECT_TRUE(RequestsFor("/files/") == 0);

    // 303 answered 0 for a package already present: done without a transfer, the finish reported at once.
    StopRecordingClient();
    StartRecordingClient({"303=0", "301=1"});
    // The file's presence alone makes Download ask 303; its content is not a package and still
    // counts as present.
    test::WriteFile(Package("here"), "present");
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "here"), 0);
    // Nothing has been pumped since the call, so this finish was reported from inside Download.
    EXPECT_EQ(m_reports.Of("here", "finish"), std::vector<std::string>{"10"});
    int32_t finished = 0;
    EXPECT_TRUE(m_manager->Finished("here", finished));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(Status("here"), kDownloadDone);
    EXPECT_EQ(Progress("here"), 100);
    EXPECT_FALSE(m_manager->HasThread("here"));
    EXPECT_EQ(RequestsFor("/files/"), 0u);

    // 303 answered -1: result 1, the task stays unstarted.
    StopRecordingClient();
    StartRecordingClient({"303=-1"});
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "here"), 1);
    // The earlier task with this id was done, with status 10. Reading 0 now shows that the new
    // call began from a fresh task.
    EXPECT_EQ(Status("here"), kDownloadCreated);
    EXPECT_FALSE(m_manager->HasThread("here"));

    // 301 answered 0 or -1: the client did not take the package.
    for (const char* answer : {"301=0", "301=-1"}) {
        StopRecordingClient();
        StartRecordingClient({answer});
        // The character after "301=" tells the answers apart: '0' gives "refused", '-' gives
        // "unreadable".
        std::string id = answer[4] == '0' ? "refused" : "unreadable";
        EXPECT_EQ(Download(FileUrl("p.fenwo"), id), 0);
        ASSERT_TRUE(WaitFinished(id));
        EXPECT_EQ(Status(id), kDownloadFailed) << answer;
        EXPECT_EQ(m_reports.Of(id, "finish"), std::vector<std::string>{"9"}) << answer;
        EXPECT_TRUE(exists(Package(id))) << "the control leaves it for the client";
    }
    m_manager->SetDeleteRefusedPackage(true);
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "removed"), 0);
    ASSERT_TRUE(WaitFinished("removed"));
    EXPECT_FALSE(exists(Package("removed")));

    // No client: nothing is asked, the download is refused with 3, and a finished transfer counts as done.
    StopRecordingClient();
    // The same result 3 stands for a full list and for no client. GetClientStatus, which gives 1
    // here, tells the two apart.
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "alone"), 3);
    EXPECT_EQ(m_manager->GetClientStatus(), 1);
    int32_t answer = -7;
    // kDone says that the arguments were accepted, not that a client was reached; the answer 1
    // carries that.
    EXPECT_EQ(m_manager->Execute("w", "", answer), PageCall::kDone);
    EXPECT_EQ(answer, 1);
}

TEST_F(DownloadManagerTest, ACompletionWithoutItsClientCountsAsDone) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"301=1"});
    EXPECT_EQ(Download(FileUrl("p.fenwo", "holdlate"), "late"), 0);
    // The client has to live until the request is out, because Download asks it first and would
    // return 3 without it.
    ASSERT_TRUE(WaitStatus("late", kDownloadRequestSent));
    StopRecordingClient();
    ASSERT_TRUE(Release("late"));
    ASSERT_TRUE(WaitFinished("late"));
    EXPECT_EQ(Status("late"), kDownloadDone);
    EXPECT_TRUE(exists(Package("late")));
}

TEST_F(DownloadManagerTest, CancelStopsTheTransferDeletesItsFileAndTellsTheClient) {
    ASSERT_TRUE(ServePackage("big.fenwo", "big", "1.0", 256 * 1024));
    StartRecordingClient({"301=1"});
    EXPECT_EQ(Download(FileUrl("big.fenwo", "slow"), "w"), 0);
    // Some data has arrived in the temporary file.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_reports.Of("w", "progress").size() > 2; }));
    EXPECT_EQ(m_manager->Cancel("w"), PageCall::kDone);
    // Checked straight after Cancel, without pumping. A stopped worker leaves its temporary file
    // behind, so Cancel itself must end the worker and then delete the file before it returns.
    EXPECT_FALSE(exists(Temp("w")));
    EXPECT_FALSE(exists(Package("w")));
    EXPECT_EQ(Status("w"), -7);
    EXPECT_EQ(m_manager->RunningCount(), 0);
    EXPECT_EQ(ClientLog().back(), "2 KeloFenwo://|id=w|method=306|");
    // Nothing comes after the stop.
    PumpPendingMessages();
    EXPECT_TRUE(m_reports.Of("w", "finish").empty());
}

TEST_F(DownloadManagerTest, ACompletionIsMatchedByIdAndSerial) {
    ASSERT_TRUE(ServePackage("p.fenwo", "p", "1.0"));
    StartRecordingClient({"301=1"});
    // Serials count from 1, so this first task carries 1. The completions posted below have the
    // right id with serial 0, 2 or 99, or the right serial with another id, so each differs in one
    // part.
    EXPECT_EQ(Download(FileUrl("p.fenwo", "holdw"), "w"), 0);
    ASSERT_TRUE(WaitStatus("w", kDownloadRequestSent));
    // A completion for the id that is not the running transfer's changes nothing.
    for (uint64_t serial : {0ull, 2ull, 99ull})
        PostMessage(m_window.GetHwnd(), WM_DOWNLOAD_COMPLETE, 0,
                    std::make_unique<DownloadCompletion>(DownloadCompletion{"w", serial}));
    PostMessage(m_window.GetHwnd(), WM_DOWNLOAD_COMPLETE, 0,
                std::make_unique<DownloadCompletion>(DownloadCompletion{"other", 1}));
    PumpPendingMessages();
    EXPECT_EQ(Status("w"), kDownloadRequestSent);
    EXPECT_TRUE(m_manager->HasThread("w"));
    EXPECT_EQ(m_manager->RunningCount(), 1);
    ASSERT_TRUE(Release("w"));
    ASSERT_TRUE(WaitFinished("w"));
    EXPECT_EQ(Status("w"), kDownloadDone);
}

TEST_F(DownloadManagerTest, PageValuesThatCouldChangeAPathOrAFieldAreRefused) {
    StartRecordingClient();
    const std::string url = FileUrl("p.fenwo");
    // The '|' cases would add fields to a command: version "1.0|file=/x" would put a second file
    // field ahead of the real one in the install text. Separators and ".." could lead a path out
    // of its folder.
    struct Case {
        const char* url;
        const char* id;
        const char* version;
        const char* user;
    } cases[] = {
        {url.c_str(), "../w", "1.0", ""},
        {url.c_str(), "a/b", "1.0", ""},
        {url.c_str(), "a\\b", "1.0", ""},
        {url.c_str(), "w|method=306", "1.0", ""},
        {url.c_str(), "w\n", "1.0", ""},
        {url.c_str(), "", "1.0", ""},
        {url.c_str(), nullptr, "1.0", ""},
        {url.c_str(), "w", "1.0|file=/x", ""},
        {url.c_str(), "w", "1\t0", ""},
        {url.c_str(), "w", "1.0", "u|x"},
        {url.c_str(), "w", "1.0", "../u"},
        {url.c_str(), "w", "1.0", "u/v"},
        {"file:///etc/passwd", "w", "1.0", ""},
        {"ftp://127.0.0.1/p", "w", "1.0", ""},
        {"", "w", "1.0", ""},
        {nullptr, "w", "1.0", ""},
        {"http://a/\nb", "w", "1.0", ""},
    };
    // The output must keep its -7, since a refused call has no result of its own.
    for (const Case& c : cases) {
        int32_t result = -7;
        EXPECT_EQ(m_manager->Download(c.url, c.id, c.version, c.user, result), PageCall::kRefused)
            << (c.id ? c.id : "null") << " " << (c.url ? c.url : "null");
        EXPECT_EQ(result, -7);
    }
    int32_t answer = -7;
    EXPECT_EQ(m_manager->Execute("w|x", "", answer), PageCall::kRefused);
    EXPECT_EQ(m_manager->Execute("w", "u\x01", answer), PageCall::kRefused);
    // Execute reports a null id as missing, while Download above reports it as refused.
    EXPECT_EQ(m_manager->Execute(nullptr, "", answer), PageCall::kMissing);
    EXPECT_EQ(answer, -7);
    EXPECT_EQ(m_manager->Cancel("../../x"), PageCall::kRefused);
    EXPECT_EQ(m_manager->UpdateListTime("u|method=301", 1), PageCall::kRefused);
    EXPECT_EQ(m_manager->UpdateListTime(nullptr, 1), PageCall::kMissing);
    // A client is running, so an empty log means that the values were checked before even the 304
    // question was sent.
    EXPECT_TRUE(ClientLog().empty());
    EXPECT_TRUE(fs::is_empty(m_root / "install" / "tmp"));
}

TEST_F(DownloadManagerTest, InstallFolderClientStatusAndUser) {
    EXPECT_EQ(m_manager->GetClientStatus(), 1);
    StartRecordingClient();
    EXPECT_EQ(m_manager->GetClientStatus(), 0);
    std::string folder;
    EXPECT_TRUE(m_manager->GetInstallDir(folder));
    EXPECT_EQ(folder, m_install);
    // Read once, then kept.
    SetClientValue("Install_Dir", "/elsewhere/");
    EXPECT_TRUE(m_manager->GetInstallDir(folder));
    EXPECT_EQ(folder, m_install);

    struct Case {
        const char* value;  // null: no value
        bool found;
        const char* folder;
    } cases[] = {{"/opt/kelo", true, "/opt/kelo/"},
                 {"/opt/kelo/", true, "/opt/kelo/"},
                 {"C:\\Kelo\\", true, "C:\\Kelo\\"},
                 {"", false, ""},
                 {nullptr, false, ""}};
    for (const Case& c : cases) {
        if (c.value) {
            SetClientValue("Install_Dir", c.value);
        } else {
            auto key =
                RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
            ASSERT_TRUE(key && key->DeleteValue("Install_Dir"));
        }
        // The folder is kept once read, so each value needs a new manager. An empty value counts
        // as unreadable, the same as a deleted one, and a closing backslash is accepted as the
        // separator.
        CDownloadManager fresh;
        std::string out = "untouched";
        EXPECT_EQ(fresh.GetInstallDir(out), c.found) << (c.value ? c.value : "none");
        if (c.found) {
            EXPECT_EQ(out, c.folder);
        } else {
            // The client is still running here, so 2 stands for the unreadable folder and not for
            // an absent client, which gives 1.
            EXPECT_EQ(fresh.GetClientStatus(), 2);
            int32_t result = -7;
            EXPECT_EQ(fresh.Download(FileUrl("p.fenwo").c_str(), "w", "1", "", result), PageCall::kDone);
            EXPECT_EQ(result, 2);
        }
    }

    std::string user = "untouched";
    EXPECT_FALSE(m_manager->GetUserID(user));
    EXPECT_EQ(user, "untouched");
    SetClientValue("Current_UID", "1001");
    EXPECT_TRUE(m_manager->GetUserID(user));
    EXPECT_EQ(user, "1001");
}

TEST_F(DownloadManagerTest, BindStatusesBecomeTaskStatuses) {
    StartRecordingClient({"303=-1"});
    test::WriteFile(Package("w"), "present");
    // The task is in the table but has no worker, so the callback below is the only writer of its
    // status and progress.
    EXPECT_EQ(Download(FileUrl("p.fenwo"), "w"), 1);  // a task that stays unstarted
    CDownloadBindStatusCallback callback(m_manager.get(), "w");
    struct Case {
        uint32_t bind;
        int32_t status;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {10, 7}, {11, 8}, {6, 6}};
    for (const Case& c : cases) {
        EXPECT_TRUE(callback.OnProgress(0, 0, c.bind));
        EXPECT_EQ(Status("w"), c.status) << c.bind;
    }
    // Stage 5 without a total and the unlisted numbers let the transfer go on and leave the status
    // at 6, the last value the loop above set.
    for (uint32_t bind : {5u, 7u, 8u, 9u, 12u, 40u}) {
        EXPECT_TRUE(callback.OnProgress(0, 0, bind));
        EXPECT_EQ(Status("w"), 6) << bind;
    }
    // The percentage is cut, not rounded: 1 of 3 bytes gives 33.
    EXPECT_TRUE(callback.OnProgress(1, 3, 5));
    EXPECT_EQ(Progress("w"), 33);
    // Five thousand million is above 4,294,967,295, so counts squeezed into 32 bits would give a
    // wrong percentage instead of 50.
    EXPECT_TRUE(callback.OnProgress(5000000000ull, 10000000000ull, 5));  // beyond 32 bits
    EXPECT_EQ(Progress("w"), 50);
    EXPECT_TRUE(callback.OnProgress(9, 0, 5));  // no total: nothing changes
    EXPECT_EQ(Progress("w"), 50);
    // A repeated status is reported again.
    EXPECT_EQ(m_reports.Of("w", "status").back(), "6");
    size_t before = m_reports.Of("w", "status").size();
    EXPECT_TRUE(callback.OnProgress(0, 0, 6));
    EXPECT_EQ(m_reports.Of("w", "status").size(), before + 1);
    // An id not in the table changes nothing and is not reported.
    CDownloadBindStatusCallback stranger(m_manager.get(), "nobody");
    // An unknown id does not count as cancelled, so the callback returns true even though there is
    // no task to write.
    EXPECT_TRUE(stranger.OnProgress(0, 0, 2));
    EXPECT_TRUE(m_reports.Of("nobody", "status").empty());
}

}  // namespace
}  // namespace kelo
