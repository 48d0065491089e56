/*
 * Drives CHttpDownloader against a web-service peer on the loopback address and compares what a
 * Recorder saw: event order, result code, body, headers and the number of releases. A typical test
 * builds a transfer with MakeTransfer, starts it, waits for its last event and then looks at both
 * recorder and downloader. The key given as callback context tells transfers apart, so one
 * Recorder can serve several of them. A Recorder has to be declared before its transfers: locals
 * die in reverse order, and a transfer may still report while it is being stopped. Paths of the
 * form /_/mode/... make the peer misbehave in the named way.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <memory>

#include <cerrno>

#include "client/net/tests/NetTestSupport.h"
#include "tests/support/TimeOutCheck.h"

using namespace nettest;
using DraxilUNIT::CDXPtr;

namespace {

// Ends its transfer before letting go (a stop may outlast its one second on a loaded machine), so that no
// callback reaches a recorder that has gone.
struct Transfer {
    // Whichever Transfer dies holding this pointer stops the download, so MakeTransfer builds its
    // result in place and no copy is left behind to end the run early.
    CDXPtr<CHttpDownloader> p;
    ~Transfer() {
        if (p) p->StopAndWait();
    }
    CHttpDownloader* operator->() const { return p.get(); }
};

Transfer MakeTransfer(const std::string& url, Recorder* recorder, int key) {
    auto* d = new CHttpDownloader();
    // The reference taken here is the one the smart pointer adopts in the return statement.
    d->AddRef();
    d->SetCallback(recorder, Recorder::Ctx(key));
    d->SetUrl(url.c_str());
    return Transfer{CDXPtr<CHttpDownloader>::Adopt(d)};
}

// The expected body of a /blob/n reply. Each byte follows from its position, so a lost, repeated
// or shifted block shows up in the comparison; n = 0 gives the empty string for transfers that
// deliver no body.
std::string Blob(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = BlobByte(i);
    return s;
}

// A file that can't be opened reads as an empty string, so the caller's comparison fails instead
// of an exception ending the test.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which makes bind pick a free one; getsockname then
    // tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket never listened and is closed before the port is used, so a connection to it is
    // refused.
    close(s);
    return ntohs(a.sin_port);
}

// The peer works in a folder below m_temp, so m_temp must stay declared first: it is then created
// before the peer and removed after it.
class HttpDownloaderTest : public ::testing::Test {
protected:
    TempFolder m_temp{"downloader"};
    WebServicePeer m_peer{m_temp.path() / "peer"};
};

// The flags are readable without starting anything. Case does not matter and backslashes may stand
// for slashes, but "httpx" must not pass for "https", and an empty URL gets the plain flags.
TEST(HttpDownloaderUrlTest, SecureFlagsFollowTheScheme) {
    const uint32_t secure = 0x84400F00 | INTERNET_FLAG_SECURE | INTERNET_FLAG_CACHE_ASYNC;
    struct Case {
        const char* url;
        uint32_t flags;
    } cases[] = {
        {"https://127.0.0.1/a", secure},     {"HTTPS://127.0.0.1/a", secure},
        {"HtTpS:\\\\127.0.0.1\\a", secure},  {"http://127.0.0.1/a", 0x84400F00},
        {"httpx://127.0.0.1/a", 0x84400F00}, {"", 0x84400F00},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto d = MakeTransfer(c.url, &r, 0);
        EXPECT_EQ(d->GetRequestFlags(), c.flags) << c.url;
    }
    Recorder r;
    // 17 characters of prefix and 3000 of path make 3017; the downloader keeps the first 2083 of
    // such a URL.
    auto d = MakeTransfer("http://127.0.0.1/" + std::string(3000, 'a'), &r, 0);
    EXPECT_EQ(d->GetUrl().size(), 2083u);
}

TEST(HttpDownloaderUrlTest, StopBeforeStartAndStartWithoutUrl) {
    Recorder r;
    {
        // Stop returns 0 as there is no run to wait for. The inner block destroys the transfer,
        // since the release counted below is only expected once it has gone.
        auto d = MakeTransfer("", &r, 0);
        EXPECT_EQ(d->Stop(), 0);
        EXPECT_FALSE(d->Start());
        EXPECT_TRUE(d->IsFinished());
    }
    EXPECT_TRUE(r.Events(0).empty());  // a failed start sends nothing
    EXPECT_EQ(r.Freed(0), 1);
}

// 2 first, exactly one of 5 to 9 last, whatever the server does.
TEST_F(HttpDownloaderTest, EventSequences) {
    struct Case {
        std::string path;
        bool refuseHeader, refuseFirstData;
        std::vector<int> events;  // runs of event 4 count once
        int code;
        size_t bodySize;
        // Zero for a body that is empty or unannounced, and where the run ended before event 3.
        // When the first data is refused the header has already been accepted, so that row still
        // has 100.
        int64_t contentLength;
    } cases[] = {
        {"/blob/50000", false, false, {2, 3, 4, 5}, 0, 50000, 50000},
        {"/_/empty/blob/10", false, false, {2, 3, 5}, 0, 0, 0},
        {"/_/nolength/blob/30000", false, false, {2, 3, 4, 5}, 0, 30000, 0},
        {"/_/slow/blob/3000", false, false, {2, 3, 4, 5}, 0, 3000, 3000},
        {"/blob/100", true, false, {2, 9}, 0, 0, 0},
        {"/blob/100", false, true, {2, 3, 8}, 0, 0, 100},
        {"/_/404/blob/100", false, false, {2, 9}, 404, 0, 0},
        {"/_/500/blob/100", false, false, {2, 9}, 500, 0, 0},
    };
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder r;
        r.refuseHeader = c.refuseHeader;
        r.refuseFirstData = c.refuseFirstData;
        {
            // The transfer lives only in this block: the Freed count after it must include the
            // release at its end.
            auto d = MakeTransfer(m_peer.Url(c.path), &r, key);
            ASSERT_TRUE(d->Start());
            ASSERT_TRUE(r.WaitEnd(key));
            // The run has ended by itself, yet the first Stop still returns 1, because nobody had
            // waited for it until now.
            EXPECT_EQ(d->Stop(), 1);
            EXPECT_TRUE(d->IsFinished());
            EXPECT_EQ(d->IsCompleted(), c.events.back() == kEventComplete);
        }
        EXPECT_EQ(r.Events(key), c.events);
        EXPECT_EQ(r.Code(key), c.code);
        EXPECT_EQ(r.Body(key), Blob(c.bodySize));
        EXPECT_EQ(r.ContentLength(key), c.contentLength);
        // A refused first block counts as a call although nothing of it gets into the body. The
        // condition groups as (bodySize > 0 || refuseFirstData) ? 1 : 0.
        EXPECT_EQ(r.FirstDataCalls(key), c.bodySize > 0 || c.refuseFirstData ? 1 : 0);
        EXPECT_EQ(r.Freed(key), 1);
        ++key;
    }
}

TEST_F(HttpDownloaderTest, FailuresWithoutAResponseCarryTheSystemCode) {
    Recorder r;
    auto refused = MakeTransfer("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", &r, 0);
    ASSERT_TRUE(refused->Start());
    ASSERT_TRUE(r.WaitEnd(0));
    EXPECT_EQ(r.Events(0), (std::vector<int>{2, 9}));
    // Without an HTTP status the code is the errno value of the failed connect; with one it is the
    // status, such as 404 above.
    EXPECT_EQ(r.Code(0), ECONNREFUSED);

    // The connection closes halfway through the announced body.
    auto dropped = MakeTransfer(m_peer.Url("/_/drop/blob/200000"), &r, 1);
    ASSERT_TRUE(dropped->Start());
    ASSERT_TRUE(r.WaitEnd(1));
    // Only the two ends of the sequence are fixed here; what is reported between them is left
    // open.
    auto events = r.Events(1);
    EXPECT_EQ(events.back(), kEventFailed);
    EXPECT_EQ(events.front(), kEventStarted);
    EXPECT_NE(r.Code(1), 0);
    EXPECT_FALSE(dropped->IsCompleted());
}

TEST_F(HttpDownloaderTest, HeadersAreOfferedInTableOrderEachEndingWithNull) {
    Recorder r;
    auto d = MakeTransfer(m_peer.Url("/blob/10"), &r, 0);
    ASSERT_TRUE(d->Start());
    ASSERT_TRUE(r.WaitEnd(0));
    auto calls = r.Headers(0);
    int index = 0;
    // A present value keeps the index, since the same header may be offered again; an absent one
    // closes it and moves on. A header the reply lacks thus takes a single call, and ending at 11
    // means that indexes 0 to 10 were each closed once.
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].index, index) << i;
        if (!calls[i].present) ++index;
    }
    EXPECT_EQ(index, 11);
    auto valueOf = [&](int ix) {
        for (auto& c : calls)
            if (c.index == ix && c.present) return c.value;
        return std::string("<none>");
    };
    EXPECT_EQ(valueOf(3), "10");
    // rfind limited to position 0 tests for a prefix, so whatever the server appends to its name
    // does not matter.
    EXPECT_EQ(valueOf(0).rfind("KeloWebService/1.0", 0), 0u);
    EXPECT_EQ(valueOf(9), "application/octet-stream");
    EXPECT_EQ(valueOf(2), "<none>");
    EXPECT_EQ(valueOf(10), "<none>");
}

// The watchdog gives up after its interval and each extra wait it forgives, and not much later.
TEST_F(HttpDownloaderTest, SilentServerTimesOut) {
    Recorder r;
    auto d = MakeTransfer(m_peer.Url("/_/hang/blob/10"), &r, 0);
    d->SetWatchdogInterval(200);
    d->SetExtraWaits(1);
    // Two waits of 200 ms: the interval itself and the one extra wait allowed.
    const auto timeOut = 400ms;
    // Started before the transfer, so the measured time can't come out shorter than the watchdog's
    // own.
    kelo::test::Stopwatch watch;
    ASSERT_TRUE(d->Start());
    ASSERT_TRUE(r.WaitEnd(0, kelo::test::TimeOutLimit(timeOut)));
    EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), timeOut));
    EXPECT_EQ(r.Events(0), (std::vector<int>{2, 7}));
}

TEST_F(HttpDownloaderTest, StopCancelsWhileWaitingAndWhileReceiving) {
    Recorder r;
    auto waiting = MakeTransfer(m_peer.Url("/_/hang/blob/10"), &r, 0);
    ASSERT_TRUE(waiting->Start());
    ASSERT_TRUE(r.WaitEvent(0, kEventStarted));
    // Event 2 comes without any reply from the server. The pause gives the transfer time to get
    // into its wait for one, which is the state Stop has to break.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(waiting->Stop(), 1);
    // Read without WaitEnd: when Stop returns 1, the final event has already been delivered.
    EXPECT_EQ(r.Events(0), (std::vector<int>{2, 6}));
    EXPECT_EQ(waiting->Stop(), 0);  // the run has been waited for already

    auto receiving = MakeTransfer(m_peer.Url("/_/slow/blob/400000"), &r, 1);
    ASSERT_TRUE(receiving->Start());
    // The slow mode stretches 400000 bytes far enough that the stop lands in the middle of the
    // body.
    ASSERT_TRUE(r.WaitEvent(1, kEventBlock));
    EXPECT_EQ(receiving->Stop(), 1);
    EXPECT_EQ(r.Events(1), (std::vector<int>{2, 3, 4, 6}));
    EXPECT_LT(receiving->GetReceived(), 400000u);

    // A stopped transfer can run again.
    ASSERT_TRUE(receiving->Start());
    ASSERT_TRUE(r.WaitEvent(1, kEventCancelled));
}

// Stops from a callback and from two threads at once neither wait for themselves nor join twice.
TEST_F(HttpDownloaderTest, StopFromACallbackAndFromTwoThreads) {
    struct StopOnBlock : Recorder {
        // 2 is none of the values Stop returns in these tests and means "not called yet", so only
        // the first block stops the transfer. It is atomic because the callback sets it while the
        // test runs on another thread.
        std::atomic<int> result{2};
        void OnEvent(int type, int code, CHttpDownloader* d, void* ctx, void* data) override {
            // Recording comes first, so that the block stands in the list before the cancellation
            // that Stop causes.
            Recorder::OnEvent(type, code, d, ctx, data);
            if (type == kEventBlock && result == 2) result = d->Stop();
        }
    } r;
    auto d = MakeTransfer(m_peer.Url("/_/slow/blob/400000"), &r, 0);
    ASSERT_TRUE(d->Start());
    ASSERT_TRUE(r.WaitEnd(0));
    // From inside its own callback Stop can't wait for the run to end; it asks for the
    // cancellation and returns -1.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.Events(0), (std::vector<int>{2, 3, 4, 6}));

    Recorder plain;
    auto e = MakeTransfer(m_peer.Url("/_/slow/blob/400000"), &plain, 1);
    ASSERT_TRUE(e->Start());
    ASSERT_TRUE(plain.WaitEvent(1, kEventBlock));
    int results[2] = {};
    std::thread other([&] { results[1] = e->Stop(); });
    results[0] = e->Stop();
    other.join();
    // Either thread may win, so the results are compared as a pair: one call waits for the run and
    // gets 1, the other gets 0.
    EXPECT_EQ(std::max(results[0], results[1]), 1);
    EXPECT_EQ(std::min(results[0], results[1]), 0);
    EXPECT_EQ(plain.Events(1), (std::vector<int>{2, 3, 4, 6}));
}

TEST_F(HttpDownloaderTest, FileTargets) {
    fs::path folder = m_temp.path() / "target";
    fs::create_directories(folder);
    struct Case {
        std::string url;
        std::string target;        // relative to the folder; "." names the folder itself
        std::string expectedName;  // "em*" for a made-up name
    } cases[] = {
        {"/files/pkg.fenwo", ".", "pkg.fenwo"},
        {"/blob/1234", ".", "em*"},
        {"/blob/1234", "given.bin", "given.bin"},
    };
    // Holds the same bytes as /blob/1234, so one comparison serves all rows. The temporary stream
    // closes at the end of the statement, which puts the file on disk before it is requested.
    std::ofstream(m_peer.state() / "files" / "pkg.fenwo", std::ios::binary) << Blob(1234);
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        r.targetKind = 1;
        auto d = MakeTransfer(m_peer.Url(c.url), &r, key);
        // Given a folder, the downloader chooses the name: pkg.fenwo comes from the URL, while
        // /blob/1234 gets a made-up one. A full file path is used as it stands.
        std::string target = c.target == "." ? folder.string() : (folder / c.target).string();
        d->SetTargetPath(target.c_str());
        ASSERT_TRUE(d->Start());
        ASSERT_TRUE(r.WaitEnd(key));
        ASSERT_EQ(r.Events(key).back(), kEventComplete);
        fs::path written = d->GetTargetPath();
        EXPECT_EQ(written.parent_path(), folder);
        if (c.expectedName == "em*")
            EXPECT_EQ(written.filename().string().substr(0, 2), "em");
        else
            EXPECT_EQ(written.filename(), c.expectedName);
        d->CloseTargetFile();
        EXPECT_EQ(ReadFile(written), Blob(1234));
        ++key;
    }
}

TEST_F(HttpDownloaderTest, EmptyTargetGoesToThePrivateTemporaryFolder) {
    // Restored at the end: the folder goes with this test, and later tests of the process need one.
    const char* old = getenv("TMPDIR");
    // A shared_ptr runs its deleter even for a null pointer, so the variable is restored on an
    // early return from an ASSERT too. Declared before the transfers, it acts after they have
    // ended. The old value is copied because setenv may invalidate what getenv returned, and the
    // flag keeps "unset" apart from "set but empty".
    std::shared_ptr<void> restore(nullptr,
                                  [saved = std::string(old ? old : ""), had = old != nullptr](void*) {
                                      if (had)
                                          setenv("TMPDIR", saved.c_str(), 1);
                                      else
                                          unsetenv("TMPDIR");
                                  });
    setenv("TMPDIR", m_temp.path().c_str(), 1);
    Recorder r;
    r.targetKind = 1;
    auto d = MakeTransfer(m_peer.Url("/blob/77"), &r, 0);
    ASSERT_TRUE(d->Start());
    ASSERT_TRUE(r.WaitEnd(0));
    fs::path written = d->GetTargetPath();
    EXPECT_EQ(written.parent_path(), m_temp.path() / ("kelofenwo-downloads-" + std::to_string(getuid())));
    // Exactly 0700: the owner has full access, group and others none.
    EXPECT_EQ(fs::status(written.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(written).size(), 77u);

    // A folder of that name that others may write to is not used.
    d->CloseTargetFile();
    fs::remove_all(written.parent_path());
    fs::create_directories(written.parent_path());
    // Set separately, because the mode of a newly created folder is cut down by the umask.
    fs::permissions(written.parent_path(), fs::perms::all);
    auto again = MakeTransfer(m_peer.Url("/blob/77"), &r, 1);
    ASSERT_TRUE(again->Start());
    ASSERT_TRUE(r.WaitEnd(1));
    EXPECT_EQ(r.Events(1), (std::vector<int>{2, 9}));
    EXPECT_EQ(r.Code(1), EACCES);

    // Nor one whose way leads through a folder others may change.
    const fs::path open = m_temp.path() / "open";
    fs::create_directories(open);
    // perms::all is plain 0777 without the sticky bit, so other users could rename or replace what
    // lies inside.
    fs::permissions(open, fs::perms::all);
    setenv("TMPDIR", open.c_str(), 1);
    auto third = MakeTransfer(m_peer.Url("/blob/77"), &r, 2);
    ASSERT_TRUE(third->Start());
    ASSERT_TRUE(r.WaitEnd(2));
    EXPECT_EQ(r.Events(2), (std::vector<int>{2, 9}));
    EXPECT_EQ(r.Code(2), EACCES);
    // The refusal comes before anything is created, so not even the private folder is left behind.
    EXPECT_TRUE(fs::is_empty(open));
}

TEST_F(HttpDownloaderTest, FormAndUploadPostsSendTheirFields) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"cmd", "login"}, {"uid", "1001"}, {"st", "ST-test"}, {"note", "a b&c=d"}};
    // Method 1 sends a URL-encoded form, method 2 a multipart body. The order matters: the log is
    // read by position afterwards.
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        Recorder r;
        r.method = method;
        r.fields = fields;
        auto d = MakeTransfer(m_peer.Url("/manager/manager.php"), &r, 0);
        ASSERT_TRUE(d->Start());
        ASSERT_TRUE(r.WaitEnd(0));
        EXPECT_EQ(r.Events(0).back(), kEventComplete);
        EXPECT_NE(r.Body(0).find("\"error\": \"0\""), std::string::npos) << r.Body(0);
    }
    auto log = m_peer.RequestLog();
    ASSERT_EQ(log.size(), 2u);
    // The note "a b&c=d" shows the escaping: the space becomes %20 rather than a plus sign, &
    // becomes %26 and = becomes %3D.
    EXPECT_EQ(log[0], "POST /manager/manager.php\tcmd=login&uid=1001&st=ST-test&note=a%20b%26c%3Dd");
    // In a multipart body the value travels unescaped. The log writes line ends as visible \r\n,
    // hence the doubled backslashes.
    EXPECT_NE(log[1].find("name=\"note\"\\r\\n\\r\\na b&c=d\\r\\n"), std::string::npos) << log[1];
}

// The refusal takes effect inside Start: it returns false, not even event 2 is reported, and no
// request reaches the peer.
TEST_F(HttpDownloaderTest, RefusalByOnPrepareFailsTheStart) {
    Recorder r;
    r.refusePrepare = true;
    auto d = MakeTransfer(m_peer.Url("/blob/1"), &r, 0);
    EXPECT_FALSE(d->Start());
    EXPECT_TRUE(r.Events(0).empty());
    EXPECT_TRUE(m_peer.RequestLog().empty());
}

}  // namespace
