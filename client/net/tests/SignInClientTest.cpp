// The sign-in client against the two services of a sign-in (HTTPS sign-on with a test CA, HTTP manager
// page), the synchronous sign-on worker, the address forms and the sign-on reply reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "client/net/HttpReqBuffer.h"
#include "client/net/LoginManager.h"
#include "client/net/SignInRequests.h"
#include "client/net/tests/NetTestSupport.h"
#include "platform/Settings.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/TestTime.h"

using namespace kelo;
using namespace std::chrono_literals;
using nettest::TempFolder;
using signintest::MakeTestCa;
using signintest::SignInPeers;
namespace fs = std::filesystem;

namespace {

// ---- the sign-on reply ----

TEST(SsoLoginReplyTest, Table) {
    struct Case {
        std::string text;
        int32_t result;
        const char* ticket;
        const char* tgt;
        const char* uid;
    };
    const Case cases[] = {
        {R"({"ticket":"ST-1","tgt":"TGT-1","uid":"1001"})", 0, "ST-1", "TGT-1", "1001"},
        {R"({"ticket":"ERR-6101-5"})", 3, "ERR-6101-5", "", ""},
        {R"({"ticket":"ERR-6101-101","uid":"7"})", 3, "ERR-6101-101", "", "7"},
        {R"({"ticket":"ERR-6101-1"})", 1, "ERR-6101-1", "", ""},
        {R"({"ticket":"ERR-6101-55"})", 1, "ERR-6101-55", "", ""},
        {R"({"ticket":"TK-9","uid":"5"})", 0, "TK-9", "", "5"},  // neither ST- nor ERR-: no error
        {R"({"uid":"1001"})", 0, "", "", "1001"},                // no ticket
        {R"({"ticket":5,"uid":1001,"tgt":["x"],"other":"y"})", 0, "", "", ""},
        {"<html>not json</html>", 2, "", "", ""},
        {"", 2, "", "", ""},
        {R"({"ticket":"ST-1"} and more)", 2, "", "", ""},
        {R"(/* note */ {"ticket":"ST-1"})", 2, "", "", ""},
        {std::string(100000, '['), 2, "", "", ""},
        {R"(["ST-1"])", 0, "", "", ""},
        {R"("ST-1")", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        std::string ticket, tgt, uid;
        EXPECT_EQ(ParseSsoLoginReply(c.text, ticket, tgt, uid), c.result) << c.text;
        EXPECT_EQ(ticket, c.ticket) << c.text;
        EXPECT_EQ(tgt, c.tgt) << c.text;
        EXPECT_EQ(uid, c.uid) << c.text;
    }
}

TEST(SignInAddressTest, FormsByteForByte) {
    const std::string sso = "https://sso.test/sso/login.php", manager = "http://w.test/manager/manager.php";
    EXPECT_EQ(BuildSsoLoginUrl(sso, "al ice", "p&w d=%"),
              "https://sso.test/sso/login.php?username=al%20ice&password=p%26w%20d%3D%25&service=fenwo"
              "&returntype=TEXT2&client=app");
    EXPECT_EQ(BuildSsoLoginUrlSync(sso, "bob", "a+b"),
              "https://sso.test/sso/login.php?username=bob&password=a%2Bb&returntype=TEXT2&service=fenwo"
              "&client=app");
    EXPECT_EQ(BuildManagerLoginUrl(manager, "1001", "ST-x"),
              "http://w.test/manager/manager.php?cmd=login&uid=1001&from=0&st=ST-x");
    EXPECT_EQ(BuildManagerLoginUrl(manager, "1001", "ST-1&uid=2"),
              "http://w.test/manager/manager.php?cmd=login&uid=1001&from=0&st=ST-1%26uid%3D2");
    EXPECT_EQ(BuildManagerLoginUrl(manager, "1001", nullptr),
              "http://w.test/manager/manager.php?cmd=login&uid=1001&from=0&st=");
    EXPECT_EQ(BuildManagerLogoutUrl(manager, "", "abc"),
              "http://w.test/manager/manager.php?cmd=loginout&uid=&from=0&tgc=abc");
    EXPECT_EQ(BuildSiteTicketUrl("http://w.test", "1001", "help.php", "ST-1"),
              "http://w.test/login.php?uid=1001&ReturnUrl=help.php&from=0&ticket=ST-1");
}

TEST(SignInAddressTest, SafeUserIds) {
    for (const char* ok : {"1001", "user_1", "a.b-c", "X"}) EXPECT_TRUE(IsSafeUserId(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "1&tgc=x", "a b", "a?b", "a..b", "\x01"})
        EXPECT_FALSE(IsSafeUserId(bad)) << bad;
    EXPECT_FALSE(IsSafeUserId(std::string(65, 'a')));
}

// ---- the sign-in client against the peers ----

class EventLog : public ILoginCallBack {
public:
    struct Event {
        int32_t event;
        std::optional<std::string> text;
    };
    void OnLoginEvent(int32_t event, const char* text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_events.push_back({event, text ? std::optional<std::string>(text) : std::nullopt});
        m_cv.notify_all();
    }
    // Within the test's own time: the events waited for are bound to come.
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold, [&] { return m_events.size() >= n; }, {}, "WaitCount");
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// Two CAs and the peers (whose certificate the first CA signed) for the whole suite.
class SignInClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_temp = new TempFolder("signin");
        ASSERT_TRUE(MakeTestCa(s_temp->path() / "ca"));
        ASSERT_TRUE(MakeTestCa(s_temp->path() / "otherca"));
        fs::path state = s_temp->path() / "peer";
        fs::create_directories(state);
        std::ofstream(state / "state.json") << R"({
            "accounts": {"alice": {"uid": "1001", "password": "p&w d"},
                         "busy": {"uid": "1002", "password": "x", "ssoreply": {"ticket": "ERR-6101-9"}},
                         "garbled": {"uid": "1003", "password": "x", "ssoreply": "<html>oops</html>"},
                         "slow": {"uid": "1004", "password": "x", "ssodelay": 1500}},
            "tickets": {}, "widgets": {"1001": []}})";
        s_peers = new SignInPeers(state, s_temp->path() / "ca");
        ASSERT_TRUE(s_peers->ok());
        TrustCa("ca");
    }
    // The client trusts the CA in that folder only (and takes replies of at most maxReply bytes).
    static void TrustCa(const char* folder, const std::string& maxReply = "") {
        std::ofstream(s_temp->path() / "settings.conf")
            << "HttpCaFile=" << (s_temp->path() / folder / "ca.pem").string() << "\n"
            << (maxReply.empty() ? "" : "MaxReplyBytes=" + maxReply + "\n");
        setenv("KELO_SETTINGS", (s_temp->path() / "settings.conf").c_str(), 1);
        Settings::Reload();
    }
    static void TearDownTestSuite() {
        delete s_peers;
        delete s_temp;
    }

    // The whole reply of one sign-on through the queue.
    EventLog::Event SignOn(const std::string& page, const std::string& user, const std::string& password) {
        EventLog log;
        CLoginManager manager;
        manager.SetCallback(&log);
        EXPECT_EQ(manager.Request(BuildSsoLoginUrl(page, user, password), kLoginKindSignOn), 1);
        EXPECT_TRUE(log.WaitCount(1));
        auto events = log.Events();
        return events.empty() ? EventLog::Event{-1, std::nullopt} : events[0];
    }

    static std::string Field(const std::string& json, const std::string& name) {
        std::string ticket, tgt, uid;
        ParseSsoLoginReply(json, ticket, tgt, uid);
        return name == "ticket" ? ticket : name == "uid" ? uid : tgt;
    }

    static TempFolder* s_temp;
    static SignInPeers* s_peers;
};
TempFolder* SignInClientTest::s_temp = nullptr;
SignInPeers* SignInClientTest::s_peers = nullptr;

TEST_F(SignInClientTest, SignOnThenManagerLoginThenLogout) {
    EventLog log;
    CLoginManager manager;
    manager.SetCallback(&log);

    manager.Request(BuildSsoLoginUrl(s_peers->SsoPage(), "alice", "p&w d"), kLoginKindSignOn);
    ASSERT_TRUE(log.WaitCount(1));
    auto signOn = log.Events()[0];
    ASSERT_EQ(signOn.event, kLoginEventSignOnReply);
    ASSERT_TRUE(signOn.text);
    std::string ticket, tgt, uid;
    ASSERT_EQ(ParseSsoLoginReply(*signOn.text, ticket, tgt, uid), kSsoReplyOk);
    EXPECT_EQ(uid, "1001");
    EXPECT_EQ(ticket.rfind("ST-", 0), 0u);
    EXPECT_EQ(manager.GetText(kLoginKindSignOn), *signOn.text);

    manager.Request(BuildManagerLoginUrl(s_peers->ManagerPage(), uid, ticket.c_str()), kLoginKindLogin);
    ASSERT_TRUE(log.WaitCount(2));
    auto login = log.Events()[1];
    EXPECT_EQ(login.event, kLoginEventLoginReply);
    ASSERT_TRUE(login.text);
    EXPECT_NE(login.text->find("\"tgc\""), std::string::npos);
    EXPECT_NE(login.text->find("\"error\": \"0\""), std::string::npos);

    int current = manager.GetCurrentRequestId();
    manager.RequestLogout(BuildManagerLogoutUrl(s_peers->ManagerPage(), uid, "token"));
    ASSERT_TRUE(log.WaitCount(3));
    EXPECT_EQ(log.Events()[2].event, kLoginEventLogoutReply);
    EXPECT_EQ(manager.GetCurrentRequestId(), current);  // a logout is not the current request

    // The password went over the wire percent-encoded; the peer's log masks it.
    bool seen = false;
    for (const auto& line : s_peers->RequestLog())
        if (line ==
            "GET /sso/login.php?username=alice&password=***&service=fenwo&returntype=TEXT2&client=app")
            seen = true;
    EXPECT_TRUE(seen);
}

TEST_F(SignInClientTest, SignOnReplies) {
    struct Case {
        const char* user;
        const char* password;
        int32_t event;
        int32_t parsed;
    };
    const Case cases[] = {
        {"alice", "p&w d", kLoginEventSignOnReply, kSsoReplyOk},
        {"alice", "wrong", kLoginEventSignOnReply, kSsoReplyBadPassword},
        {"nobody", "x", kLoginEventSignOnReply, kSsoReplyBadPassword},
        {"busy", "x", kLoginEventSignOnReply, kSsoReplyErrorTicket},
        {"garbled", "x", kLoginEventSignOnReply, kSsoReplyNotJson},
        {"slow", "x", kLoginEventSignOnReply, kSsoReplyOk},
    };
    for (const auto& c : cases) {
        auto e = SignOn(s_peers->SsoPage(), c.user, c.password);
        EXPECT_EQ(e.event, c.event) << c.user;
        ASSERT_TRUE(e.text) << c.user;
        std::string ticket, tgt, uid;
        EXPECT_EQ(ParseSsoLoginReply(*e.text, ticket, tgt, uid), c.parsed) << c.user;
    }
}

TEST_F(SignInClientTest, FailedTransfersGiveTheFailureEventOfTheirKind) {
    // A certificate from a CA the client does not trust.
    TrustCa("otherca");
    auto other = SignOn(s_peers->SsoPage(), "alice", "p&w d");
    TrustCa("ca");
    EXPECT_EQ(other.event, kLoginEventSignOnFailed);
    EXPECT_FALSE(other.text);
    // The sign-on service's page served over plain HTTP to an HTTPS request, and an error status.
    EXPECT_EQ(SignOn("https://" + s_peers->Site() + "/sso/login.php", "alice", "x").event,
              kLoginEventSignOnFailed);
    EXPECT_EQ(SignOn("https://" + s_peers->Sso() + "/_/500/sso/login.php", "alice", "x").event,
              kLoginEventSignOnFailed);

    EventLog log;
    CLoginManager manager;
    manager.SetCallback(&log);
    manager.Request("http://" + s_peers->Site() + "/_/404/manager/manager.php?cmd=login", kLoginKindLogin);
    manager.RequestLogout("http://" + s_peers->Site() + "/_/drop/manager/manager.php?cmd=loginout");
    manager.RequestKeyed("http://" + s_peers->Site() + "/_/500/x", 42);
    ASSERT_TRUE(log.WaitCount(3));
    std::vector<int32_t> seen;
    for (const auto& e : log.Events()) {
        seen.push_back(e.event);
        EXPECT_FALSE(e.text);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int32_t>{kLoginEventKeyedFailed, kLoginEventLoginFailed,
                                          kLoginEventLogoutFailed}));
}

TEST_F(SignInClientTest, KeyedRequestsKeepTheirOwnText) {
    EventLog log;
    CLoginManager manager;
    manager.SetCallback(&log);
    manager.RequestKeyed("http://" + s_peers->Site() + "/blob/10", 1);
    manager.RequestKeyed("http://" + s_peers->Site() + "/blob/20", 2);
    ASSERT_TRUE(log.WaitCount(2));
    for (const auto& e : log.Events()) {
        EXPECT_EQ(e.event, kLoginEventKeyedReply);
        ASSERT_TRUE(e.text);
    }
    EXPECT_EQ(manager.GetText(kLoginKindKeyed, 1).size(), 10u);
    EXPECT_EQ(manager.GetText(kLoginKindKeyed, 2).size(), 20u);
    EXPECT_EQ(manager.Reset(), 1);
    EXPECT_EQ(manager.GetText(kLoginKindKeyed, 1), "");
    EXPECT_EQ(manager.GetCurrentRequestId(), -1);
    EXPECT_EQ(manager.Cancel(), 1);  // nothing to stop
}

// A second sign-on while the first still waits for its answer: only the second one's reply comes.
TEST_F(SignInClientTest, ASecondSignOnSupersedesTheFirst) {
    EventLog log;
    CLoginManager manager;
    manager.SetCallback(&log);
    manager.Request(BuildSsoLoginUrl(s_peers->SsoPage(), "slow", "x"), kLoginKindSignOn);
    std::this_thread::sleep_for(200ms);
    manager.Request(BuildSsoLoginUrl(s_peers->SsoPage(), "alice", "p&w d"), kLoginKindSignOn);
    ASSERT_TRUE(log.WaitCount(1));
    std::this_thread::sleep_for(1800ms);  // the slow one has answered by now
    auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].text);
    EXPECT_EQ(Field(*events[0].text, "uid"), "1001");
}

TEST_F(SignInClientTest, ResetDropsWhatIsUnderWay) {
    EventLog log;
    CLoginManager manager;
    manager.SetCallback(&log);
    manager.Request(BuildSsoLoginUrl(s_peers->SsoPage(), "slow", "x"), kLoginKindSignOn);
    std::this_thread::sleep_for(200ms);
    manager.Reset();
    std::this_thread::sleep_for(1800ms);
    EXPECT_TRUE(log.Events().empty());
}

TEST_F(SignInClientTest, CancelStopsTheCurrentRequest) {
    // At once, while the request still waits in the queue, and once it hangs on the server.
    for (auto delay : {0ms, 300ms}) {
        EventLog log;
        CLoginManager manager;
        manager.SetCallback(&log);
        manager.Request("http://" + s_peers->Site() + "/_/hang/manager/manager.php?cmd=login",
                        kLoginKindLogin);
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(manager.Cancel(), 1);
        ASSERT_TRUE(log.WaitCount(1)) << delay.count();
        EXPECT_EQ(log.Events()[0].event, kLoginEventLoginFailed);
    }
}

// ---- the synchronous sign-on ----

// The caller waits for the worker's end within its own limit: a service that answers (a reply, a refused
// certificate) ends the wait as it does, and a service that hangs is given up once the limit has passed,
// Stop ending the request rather than waiting for the answer that does not come.
TEST_F(SignInClientTest, SynchronousSignOn) {
    struct Case {
        std::string url;
        bool answers;
        bool otherCa;
        int complete;
        int32_t parsed;
    };
    const Case cases[] = {
        {BuildSsoLoginUrlSync(s_peers->SsoPage(), "alice", "p&w d"), true, false, 1, kSsoReplyOk},
        {BuildSsoLoginUrlSync(s_peers->SsoPage(), "alice", "bad"), true, false, 1, kSsoReplyBadPassword},
        {BuildSsoLoginUrlSync(s_peers->SsoPage(), "alice", "p&w d"), true, true, 0, kSsoReplyNotJson},
        {BuildSsoLoginUrlSync("https://" + s_peers->Sso() + "/_/hang/sso/login.php", "a", "b"), false, false,
         0, kSsoReplyNotJson},
    };
    for (const auto& c : cases) {
        TrustCa(c.otherCa ? "otherca" : "ca");
        CHttpReqBuffer request;
        CHttpReqThread* handle = request.Request(c.url.c_str(), nullptr, nullptr, 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(request.Request(c.url.c_str(), nullptr, nullptr, 0), handle);  // no second worker
        if (c.answers) {
            // Bound to end: the test's own time is the limit.
            EXPECT_TRUE(handle->Wait(static_cast<uint32_t>(kelo::test::TestTimeLeft().count()))) << c.url;
        } else {
            EXPECT_FALSE(handle->Wait(300)) << c.url;
        }
        // The hung request's answer would take the peer's five minutes: Stop must not wait for it.
        const auto stopping = std::chrono::steady_clock::now();
        request.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s) << c.url;
        EXPECT_EQ(request.Complete(), c.complete) << c.url;
        std::string ticket, tgt, uid;
        EXPECT_EQ(ParseSsoLoginReply(request.Body(), ticket, tgt, uid), c.parsed) << c.url;
    }
    TrustCa("ca");
    // The second form reached the service in its own order.
    bool seen = false;
    for (const auto& line : s_peers->RequestLog())
        if (line ==
            "GET /sso/login.php?username=alice&password=***&returntype=TEXT2&service=fenwo&client=app")
            seen = true;
    EXPECT_TRUE(seen);
}

// A reply that never ends fails once it passes the cap, on both roads, instead of filling the memory.
TEST_F(SignInClientTest, RepliesAboveTheCapFail) {
    TrustCa("ca", "100000");
    auto endless = SignOn("https://" + s_peers->Sso() + "/_/endless/sso/login.php", "alice", "x");
    EXPECT_EQ(endless.event, kLoginEventSignOnFailed);

    CHttpReqBuffer request;
    CHttpReqThread* handle = request.Request(
        ("https://" + s_peers->Sso() + "/_/endless/sso/login.php").c_str(), nullptr, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->Wait(10000));  // ended by the cap, not by the caller's stop
    request.Stop();
    EXPECT_EQ(request.Complete(), 0);
    EXPECT_LE(request.Body().size(), 100000u);
    TrustCa("ca");
}

}  // namespace
