// The whole sign-in road of the widget service against the two services (the web service over HTTP, the
// single-sign-on service over HTTPS with a test CA), inside a host window that answers the session
// request and hands the posted sign-in events and manager results back to the service, as the main
// window does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoHub.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "foundation/Digest.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/Registry.h"
#include "protocol/FenwoCommand.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using fenwo_test::ReadText;
using fenwo_test::WriteText;

class SignInHost : public MessageWindow {
public:
    SignInHost() {
        OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (lParam) *reinterpret_cast<SessionInfo**>(lParam) = &session;
            return 0;
        });
        OnMessage(WM_LOGIN_EVENT, [this](WPARAM w, LPARAM l) -> LRESULT {
            if (service) service->OnLoginEvent(static_cast<int32_t>(w), reinterpret_cast<const char*>(l));
            return 0;
        });
        OnMessage(WM_DOWNLOAD_RESULT, [this](WPARAM, LPARAM l) -> LRESULT {
            if (service && l) service->OnDownloadResult(*reinterpret_cast<const WidgetRequestResult*>(l));
            return 0;
        });
        for (UINT msg : {WM_WIDGET_COMMAND, WM_SESSION_COMMAND})
            OnMessage(msg, [this, msg](WPARAM w, LPARAM) -> LRESULT {
                // Keeping the hub's session current is sent, not posted: counted apart.
                if (msg == WM_SESSION_COMMAND && w == 1)
                    ++refreshes;
                else
                    posted.emplace_back(msg, w);
                return 0;
            });
    }
    SessionInfo session;
    CFenwoWidget* service = nullptr;
    std::vector<std::pair<UINT, WPARAM>> posted;
    int refreshes = 0;
};

class Listener : public IServerListener {
public:
    void OnWidgetsCleared() override { events.push_back("Cleared"); }
    void OnWidgetRemoved(const std::string& id, int) override { events.push_back("Removed " + id); }
    void OnWidgetAdded(WidgetInfo* info) override { events.push_back("Added " + info->id); }
    void OnWidgetsSwapped(const std::string&, const std::string&) override {}
    void OnWidgetChanged(WidgetInfo*, int) override {}
    void Reserved6() override {}
    void OnLoginFinished(int result) override { events.push_back("LoginFinished " + std::to_string(result)); }
    void OnLoggedOut() override { events.push_back("LoggedOut"); }
    void OnWidgetsRefreshed() override {}
    void OnClientEvent(int) override {}
    void OnClientClosing(int) override {}
    void Reserved12() override {}
    int PresentMessage(const char*, const char*, int) override { return 0; }
    int RunPresentedMessage(int) override { return 0; }
    int Count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    std::vector<std::string> events;
};

class FenwoWidgetLoginTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        ASSERT_TRUE(signintest::MakeTestCa(m_root + "ca"));
        ASSERT_TRUE(signintest::MakeTestCa(m_root + "otherca"));
        WriteText(m_root + "peer/state.json", R"({
            "accounts": {"alice": {"uid": "1001", "password": "p&w d"},
                         "bob": {"uid": "1002", "password": "b"},
                         "busy": {"uid": "1003", "password": "x", "ssoreply": {"ticket": "ERR-6101-9"}},
                         "garbled": {"uid": "1004", "password": "x", "ssoreply": "not json"},
                         "evil": {"uid": "x", "password": "x", "ssoreply": {"ticket": "ST-1", "uid": "../1001"}},
                         "slow": {"uid": "1005", "password": "x", "ssodelay": 800},
                         "noticket": {"uid": "1006", "password": "x", "ssoreply": {"uid": "1006"}},
                         "notobject": {"uid": "1007", "password": "x", "ssoreply": "[\"ST-1\", \"1007\"]"}},
            "tickets": {}, "widgets": {"1001": [], "1002": [], "1005": []}})");
        m_peers = std::make_unique<signintest::SignInPeers>(m_root + "peer", m_root + "ca");
        ASSERT_TRUE(m_peers->ok());
        // A stand-in browser that writes down the address it was given.
        WriteText(m_root + "bin/xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + m_root + "opened.txt\"\n");
        chmod((m_root + "bin/xdg-open").c_str(), 0755);
        setenv("PATH", (m_root + "bin:" + std::string(getenv("PATH") ? getenv("PATH") : "")).c_str(), 1);
        Configure("ca", m_peers->Site());
        ASSERT_TRUE(m_host.Create("SignInHost", "host"));
        m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
        m_host.service = m_service.get();
        m_service->SetListener(&m_listener);
    }
    void TearDown() override {
        m_host.service = nullptr;
        m_service.reset();
        m_host.Destroy();
        m_peers.reset();
        PrivateEnvironmentTest::TearDown();
    }
    // The trusted CA's folder and the web service's site (possibly with a misbehaving path prefix).
    void Configure(const std::string& ca, const std::string& site, int listDelayMs = 10) {
        WriteText(m_root + "settings.conf", "HubPort=0\nGalvoPort=0\nHttpCaFile=" + m_root + ca +
                                                "/ca.pem\nSsoService=" + m_peers->Sso() +
                                                "\nWebServiceSite=" + site +
                                                "\nSignInListDelayMs=" + std::to_string(listDelayMs) + "\n");
        Settings::Reload();
    }
    // Signs in and serves the window until the listener hears the end of the sign-in.
    bool SignIn(const std::string& user, const std::string& password) {
        int before = m_listener.Count("LoginFinished 0");
        m_service->Login(user, password);
        return kelo::test::PumpUntil([&] { return m_listener.Count("LoginFinished 0") > before; });
    }
    void Serve(int ms) { kelo::test::Serve(ms); }
    std::string CurrentUid() {
        auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ);
        std::string value = "(none)";
        if (key) key->QueryString("Current_UID", value, 260);
        return value;
    }
    bool Logged(const std::string& prefix) {
        for (const auto& line : m_peers->RequestLog())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string UserFolder(const std::string& uid) { return m_install + "usr/" + uid + "/widgets/"; }

    std::unique_ptr<signintest::SignInPeers> m_peers;
    SignInHost m_host;
    Listener m_listener;
    std::unique_ptr<CFenwoWidget> m_service;
};

TEST_F(FenwoWidgetLoginTest, SignInReadsTheListsAndWritesTheUserId) {
    WriteText(UserFolder("1001") + "wget_lt.xml", "<Widgets><item id=\"clock\" name=\"Clock\" /></Widgets>");
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    const RecentWidgetList expectedRecent = {{"clock", "Clock"}};
    EXPECT_EQ(*m_service->GetRecentWidgets(), expectedRecent);  // the user's lists were read
    const SessionInfo& s = m_host.session;
    EXPECT_EQ(s.userName, "alice");
    EXPECT_EQ(s.userId, "1001");
    EXPECT_EQ(s.signedIn, 1);
    EXPECT_EQ(s.loginError, kLoginErrorManagerAccepted);
    EXPECT_EQ(m_service->RunState(), kRunSignedIn);
    EXPECT_FALSE(s.grantTicket.empty());
    std::string digest;
    Md5Hex(digest, s.grantTicket.data(), static_cast<int>(s.grantTicket.size()));
    EXPECT_EQ(s.managerToken, digest);
    ASSERT_EQ(s.serviceTickets.size(), 1u);
    EXPECT_EQ(s.serviceTickets[0].second, "fenwo");
    const std::string ticket = s.serviceTickets[0].first;
    EXPECT_EQ(ticket.rfind("ST-", 0), 0u);
    EXPECT_EQ(CurrentUid(), "1001");
    EXPECT_EQ(m_listener.events.back(), "LoginFinished 0");
    EXPECT_TRUE(fs::exists(UserFolder("1001") + "wget_ult.xml"));  // the lists were saved for the user

    EXPECT_TRUE(
        Logged("GET /sso/login.php?username=alice&password=***&service=fenwo&returntype=TEXT2&client=app"));
    EXPECT_TRUE(Logged("GET /manager/manager.php?cmd=login&uid=1001&from=0&st=" + ticket));
    EXPECT_TRUE(Logged("GET /manager/manager.php?cmd=get&uid=1001&tgc=" + s.managerToken));

    // Each sign-in carries its own ticket: after a sign-out another user's sign-in hands the engine that
    // user's id with that user's ticket, never the first one of the run.
    m_service->SignOut();
    ASSERT_TRUE(SignIn("bob", "b"));
    ASSERT_EQ(s.serviceTickets.size(), 1u);
    const std::string bobTicket = s.serviceTickets[0].first;
    EXPECT_NE(bobTicket, ticket);
    EXPECT_TRUE(Logged("GET /manager/manager.php?cmd=login&uid=1002&from=0&st=" + bobTicket));
    EXPECT_STREQ(m_service->GetServiceTicket("fenwo"), bobTicket.c_str());
    EXPECT_EQ(SessionAnswerText(SessionSnapshotOf(&s)),
              WriteSessionAnswer("1002", s.grantTicket, bobTicket, "fenwo"));
}

TEST_F(FenwoWidgetLoginTest, FailuresEndTheSignInWithTheirErrors) {
    struct Case {
        const char* user;
        const char* password;
        const char* ca;
        const char* managerMode;  // a misbehaviour of the manager page, or ""
        int32_t error;
        const char* text;
        bool keepsUser;
    };
    const Case cases[] = {
        {"alice", "wrong", "ca", "", kLoginErrorCredentials, "用户名或密码错误", false},
        {"nobody", "x", "ca", "", kLoginErrorCredentials, "用户名或密码错误", false},
        {"busy", "x", "ca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"garbled", "x", "ca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"evil", "x", "ca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"noticket", "x", "ca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"notobject", "x", "ca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"alice", "p&w d", "otherca", "", kLoginErrorSignOn, "服务器忙，请稍后再试", false},
        {"alice", "p&w d", "ca", "error", kLoginErrorManager, "服务器忙，请稍后再试", true},
        {"alice", "p&w d", "ca", "nofenwo", kLoginErrorManager, "服务器忙，请稍后再试", true},
        {"alice", "p&w d", "ca", "notjson", kLoginErrorManager, "服务器忙，请稍后再试", true},
        {"alice", "p&w d", "ca", "500", kLoginErrorManager, "服务器忙，请稍后再试", false},
    };
    for (const auto& c : cases) {
        Configure(c.ca, *c.managerMode ? m_peers->Site() + "/_/" + c.managerMode : m_peers->Site());
        ASSERT_TRUE(SignIn(c.user, c.password)) << c.user;
        EXPECT_EQ(m_service->GetLoginError(), c.error) << c.user;
        EXPECT_STREQ(m_service->GetLoginErrorText(), c.text) << c.user;
        EXPECT_EQ(m_host.session.signedIn, 0);
        EXPECT_EQ(m_host.session.userId, c.keepsUser ? "1001" : "") << c.user;
        EXPECT_EQ(m_host.session.userName, c.keepsUser ? c.user : "") << c.user;
        if (!c.keepsUser) {
            EXPECT_EQ(CurrentUid(), "") << c.user;
        }
        EXPECT_EQ(m_service->RunState(), kRunSigningIn);
    }
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=login&uid=../"));
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=login&uid=1006"));
}

// The wait before the list request does not hold the window: what comes during it is served, and a
// sign-out then ends the sign-in before the list is asked for.
TEST_F(FenwoWidgetLoginTest, TheWaitBeforeTheListKeepsTheWindowAnswering) {
    Configure("ca", m_peers->Site(), 1000);
    m_service->Login("alice", "p&w d");
    // The manager's reply has been taken: the wait has begun.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return !m_host.session.grantTicket.empty(); }));
    m_service->SignOut();
    Serve(2000);
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=get"));
    EXPECT_FALSE(m_listener.Count("LoginFinished 0"));
    EXPECT_EQ(m_host.session.signedIn, 0);
}

// A sign-out ends the sign-in under way: a reply still on its way, or already waiting in the window's
// queue, signs nobody back in.
TEST_F(FenwoWidgetLoginTest, ASignOutEndsTheSignInUnderWay) {
    m_service->Login("slow", "x");
    Serve(100);
    m_service->SignOut();
    Serve(1500);  // the slow reply has come by now
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=login&uid=1005"));

    // Posted by the transfers before the sign-out came: a sign-on reply and a widget list.
    m_service->Login("alice", "p&w d");
    m_service->LoginCallbackEvent(1, R"({"ticket": "ST-queued", "uid": "1001"})");
    WidgetRequestResult list;
    list.kind = kRequestWidgetList;
    list.status = kRequestDone;
    list.reply = R"({"Fenwo": {"error": "0", "updatetime": 5, "widgets": []}})";
    m_host.session.userId = "1001";
    m_service->DownloadCallbackResult(list);
    m_service->SignOut();
    Serve(1500);
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=login&uid=1001&from=0&st=ST-queued"));
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=get"));
    EXPECT_EQ(m_host.session.userId, "");
    EXPECT_EQ(m_host.session.signedIn, 0);
    EXPECT_NE(m_service->RunState(), kRunSignedIn);
    EXPECT_EQ(m_listener.Count("LoginFinished 0"), 0);
    EXPECT_EQ(CurrentUid(), "");
}

TEST_F(FenwoWidgetLoginTest, SignOutAndLocalSignOut) {
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    const std::string token = m_host.session.managerToken;
    Serve(100);  // what the sign-in posted
    m_host.posted.clear();
    m_host.refreshes = 0;
    m_listener.events.clear();
    m_service->SignOut();
    Serve(300);
    EXPECT_TRUE(Logged("GET /manager/manager.php?cmd=loginout&uid=1001&from=0&tgc=" + token));
    EXPECT_EQ(m_host.session.userId, "");
    EXPECT_EQ(m_host.session.userName, "");
    EXPECT_EQ(m_host.session.password, "");
    EXPECT_EQ(m_host.session.grantTicket, "");
    EXPECT_EQ(m_host.session.managerToken, token);  // stays
    EXPECT_EQ(m_host.session.signedIn, 0);
    EXPECT_EQ(CurrentUid(), "");
    EXPECT_EQ(m_listener.events, (std::vector<std::string>{"Cleared", "LoggedOut"}));
    const std::vector<std::pair<UINT, WPARAM>> expected = {{WM_WIDGET_COMMAND, 9}, {WM_SESSION_COMMAND, 0}};
    EXPECT_EQ(m_host.posted, expected);
    EXPECT_EQ(m_host.refreshes, 1);                  // the hub's session was made current at once
    EXPECT_EQ(m_service->RunState(), kRunSignedIn);  // unchanged by a sign-out

    // Nobody signed in: the logout command still goes, with an empty user id.
    m_service->SignOut();
    Serve(300);
    EXPECT_TRUE(Logged("GET /manager/manager.php?cmd=loginout&uid=&from=0&tgc=" + token));

    // Local sign-out: nothing is sent, and a late sign-on reply is ignored.
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    size_t requests = m_peers->RequestLog().size();
    m_service->Login("slow", "x");
    m_listener.events.clear();
    m_service->LocalLogout(0);
    EXPECT_EQ(m_service->RunState(), kRunSignedOut);
    EXPECT_EQ(CurrentUid(), "");
    EXPECT_EQ(m_host.session.userId, "");
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"LoggedOut"});
    m_service->OnLoginEvent(1, R"({"ticket":"ST-late","uid":"1005"})");
    Serve(1200);
    EXPECT_EQ(m_host.session.userId, "");
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"LoggedOut"});
    EXPECT_LE(m_peers->RequestLog().size(), requests + 1);  // at most the slow sign-on itself
}

// A sign-in that changes the user id and then fails leaves the earlier user's lists in memory; they are
// never written into the new user's folder.
TEST_F(FenwoWidgetLoginTest, ListsAreSavedOnlyForTheUserTheyWereReadFor) {
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    m_service->Lists().SetPosition({1, 10, 20});
    Configure("ca", m_peers->Site() + "/_/error");
    ASSERT_TRUE(SignIn("bob", "b"));  // the sign-on gives 1002, the manager page refuses
    EXPECT_EQ(m_host.session.userId, "1002");
    EXPECT_NE(ReadText(UserFolder("1001") + "wget_config.xml").find("x=\"10\""), std::string::npos);
    m_service->SignOut();
    m_service->Shutdown();
    EXPECT_FALSE(fs::exists(UserFolder("1002") + "wget_ult.xml"));
    EXPECT_FALSE(fs::exists(UserFolder("1002") + "wget_config.xml"));
}

TEST_F(FenwoWidgetLoginTest, ASecondLoginDoesNotMixTheReplies) {
    m_service->Login("slow", "x");
    Serve(100);
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    Serve(1200);  // the slow reply has come and gone by now
    EXPECT_EQ(m_host.session.userId, "1001");
    EXPECT_EQ(m_host.session.signedIn, 1);
    EXPECT_EQ(m_host.session.serviceTickets.size(), 1u);
    EXPECT_EQ(m_listener.Count("LoginFinished 0"), 1);
    EXPECT_FALSE(Logged("GET /manager/manager.php?cmd=login&uid=1005"));
}

TEST_F(FenwoWidgetLoginTest, TicketPages) {
    std::string ticket, tgt;
    EXPECT_FALSE(m_service->FetchServiceTicket(ticket, tgt));  // nobody signed in
    // A reply without a ticket, or one that is not an object, gives no ticket.
    for (const char* user : {"noticket", "notobject"}) {
        m_host.session.userName = user;
        m_host.session.password = "x";
        ticket = "unchanged";
        EXPECT_FALSE(m_service->FetchServiceTicket(ticket, tgt)) << user;
        EXPECT_EQ(ticket, "unchanged") << user;
    }
    m_host.session.userName.clear();
    m_host.session.password.clear();
    m_service->OpenHelpPage();
    ASSERT_TRUE(SignIn("alice", "p&w d"));
    ticket = "unchanged";
    ASSERT_TRUE(m_service->FetchServiceTicket(ticket, tgt));
    EXPECT_EQ(ticket.rfind("ST-", 0), 0u);
    EXPECT_EQ(tgt.rfind("TGT-", 0), 0u);
    EXPECT_TRUE(
        Logged("GET /sso/login.php?username=alice&password=***&returntype=TEXT2&service=fenwo&client=app"));
    m_service->OpenDownloadPage();
    m_service->OpenDownloadPageAgain();

    std::vector<std::string> opened;
    auto read = [&] {
        std::ifstream in(m_root + "opened.txt");
        opened.clear();
        for (std::string l; std::getline(in, l);) opened.push_back(l);
        return opened.size() >= 3;
    };
    ASSERT_TRUE(kelo::test::PumpUntil(read));
    const std::string site = "http://" + m_peers->Site();
    EXPECT_EQ(opened[0], site + "/help.php");
    const std::string prefix = site + "/login.php?uid=1001&ReturnUrl=download.php&from=0&ticket=ST-";
    EXPECT_EQ(opened[1].rfind(prefix, 0), 0u) << opened[1];
    EXPECT_EQ(opened[2].rfind(prefix, 0), 0u) << opened[2];
}

}  // namespace
}  // namespace kelo
