// The widget service's manager-page requests and results, end to end: a real widget manager client
// against the web-service peer on 127.0.0.1, a host window that hands the posted results back to the
// service as the main window does, and packages in the test's own install folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/WidgetStart.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "client/net/tests/NetTestSupport.h"
#include "platform/MessageLoop.h"
#include "protocol/WidgetPackage.h"
#include "tests/support/PumpUntil.h"
#include "tests/system/TestPackage.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// md5("tok"), the manager token for the peer's token "tok".
const std::string kToken = "60ae136e5d49fbdf037fab5f1d805634";

// Stands in for the application's main window on the service's side of the message exchange. Its
// handlers run only while a test pumps the message loop or a message is sent directly, so a test
// that stops pumping also stops the results from reaching the service.
class ResultsHost : public MessageWindow {
public:
    ResultsHost() {
        // The lParam is the address of a SessionInfo pointer, and the handler writes the address
        // of the host's own session there instead of copying it. What the service changes through
        // that pointer therefore shows in m_host.session, which is how a test can check signedIn
        // afterwards.
        OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (lParam) *reinterpret_cast<SessionInfo**>(lParam) = &session;
            return 0;
        });
        // The counter goes up after OnDownloadResult has returned, so a test that waits for a
        // given number of results also knows that the last of them has been handled in full. It
        // counts even when no service is attached.
        OnMessage(WM_DOWNLOAD_RESULT, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (service && lParam)
                service->OnDownloadResult(*reinterpret_cast<const WidgetRequestResult*>(lParam));
            ++results;
            return 0;
        });
        // A report code is answered at once by letting the service announce its widgets. The code
        // is recorded in either case.
        OnMessage(WM_WIDGET_COMMAND, [this](WPARAM code, LPARAM) -> LRESULT {
            if (code == kWidgetCommandReport && service) service->AnnounceWidgets();
            posted.push_back("code " + std::to_string(code));
            return 0;
        });
        OnMessage(WM_SESSION_COMMAND, [this](WPARAM code, LPARAM) -> LRESULT {
            posted.push_back("session " + std::to_string(code));
            return 0;
        });
    }
    SessionInfo session;
    // Not owned. It is null until StartService sets it, and must be cleared before the service is
    // destroyed, because the handlers above call through it whenever it is set.
    CFenwoWidget* service = nullptr;
    Strings posted;
    int results = 0;
};

// Turns the service's callbacks into lines of text in the order they arrive, so a test can compare
// the whole sequence or look for one line. Callbacks with empty bodies leave no trace, so an exact
// comparison of events says nothing about them.
class Listener : public IServerListener {
public:
    void OnWidgetsCleared() override { events.push_back("Cleared"); }
    void OnWidgetRemoved(const std::string& id, int reason) override {
        events.push_back("Removed " + id + " " + std::to_string(reason));
    }
    void OnWidgetAdded(WidgetInfo* info) override {
        events.push_back("Added " + info->id + " " + info->version);
    }
    void OnWidgetsSwapped(const std::string&, const std::string&) override {}
    // The line holds the id, the service value and then the kind of change: "Changed newer -1 0"
    // is widget newer with serviceValue -1 and what 0.
    void OnWidgetChanged(WidgetInfo* info, int what) override {
        events.push_back("Changed " + info->id + " " + std::to_string(info->serviceValue) + " " +
                         std::to_string(what));
    }
    void Reserved6() override {}
    void OnLoginFinished(int result) override { events.push_back("LoginFinished " + std::to_string(result)); }
    void OnLoggedOut() override { events.push_back("LoggedOut"); }
    void OnWidgetsRefreshed() override {}
    void OnClientEvent(int) override {}
    void OnClientClosing(int) override {}
    void Reserved12() override {}
    int PresentMessage(const char*, const char*, int) override { return 0; }
    int RunPresentedMessage(int) override { return 0; }
    // Matches the whole line, so "LoginFinished 0" is not found when the sign-in ended with
    // another result.
    bool Saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    Strings events;
};

class FenwoWidgetResultsTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        fs::create_directories(m_root + "work");
        // The second member is left empty here. DownloadedPackagesAreReadOrRemoved fills it with a
        // function that reports the available room.
        SetPackageWorkspace({m_root + "work/", {}});
        m_widgets = m_install + "widgets/";
        m_userFolder = m_install + "usr/1001/widgets/";
        fs::create_directories(m_widgets);
        fs::create_directories(m_userFolder);
        fs::create_directories(m_install + "config");
    }
    // The order matters. The host's pointer is cleared first so that a message arriving during the
    // destruction is not passed to a dying service, and the service goes before the window because
    // it was built with that window's handle. The peer outlives the service, and the workspace is
    // reset before the base class cleans up.
    void TearDown() override {
        m_host.service = nullptr;
        m_service.reset();
        m_host.Destroy();
        m_peer.reset();
        SetPackageWorkspace({});
        PrivateEnvironmentTest::TearDown();
    }

    // The peer with user 1001 signed in (token "tok") owning the widgets given as JSON entries.
    void StartPeer(const std::string& widgets, const std::string& mode = "") {
        // The state file is written before the peer is constructed on the same folder. The widget
        // entries are pasted between the brackets of user 1001's list, so an empty string gives a
        // signed-in user who owns nothing.
        fenwo_test::WriteText(
            m_root + "peer/state.json", R"({"accounts": {}, "tickets": {}, "tokens": {"1001": "tok"},
            "widgets": {"1001": [)" + widgets +
                                            R"(]}, "messages": {}, "config": {}, "agentversion": 360})");
        m_peer = std::make_unique<nettest::WebServicePeer>(m_root + "peer");
        // A fatal assertion in a helper leaves only the helper, not the test that called it.
        // SetMode is then skipped, and the test goes on without settings for this peer.
        ASSERT_GT(m_peer->port(), 0);
        SetMode(mode);
    }
    void SetMode(const std::string& mode) {
        std::string site = "127.0.0.1:" + std::to_string(m_peer->port()) + (mode.empty() ? "" : "/_/" + mode);
        fenwo_test::WriteText(m_root + "settings.conf",
                              "HubPort=0\nGalvoPort=0\nWebServiceSite=" + site + "\n");
        Settings::Reload();
    }
    // The service with its package information loaded, for user 1001 signing in.
    void StartService() {
        // The window must exist first, since the service receives its handle. Packages a test
        // wants known must be installed before this call, because the package information is
        // loaded here.
        ASSERT_TRUE(m_host.Create("ResultsHost", "host"));
        m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
        m_host.service = m_service.get();
        m_service->SetListener(&m_listener);
        m_service->LoadPackageInfo();
        m_host.session.userId = "1001";
        m_host.session.managerToken = kToken;
        // Tests that need a user who is already signed in set kRunSignedIn after this helper
        // returns.
        m_service->SetRunState(kRunSigningIn);
        m_service->Lists().BindUserFolder(m_userFolder);  // as a sign-in of user 1001 leaves them
    }
    // The id serves as file name, ID and Name alike. The source folder is named after id and
    // version together, so stale 1.0 and stale 1.1 are built in separate folders, src/stale1.0 and
    // src/stale1.1.
    std::string Package(const std::string& folder, const std::string& wid, const std::string& version) {
        std::string path = folder + wid + ".fenwo";
        EXPECT_TRUE(testpackage::WritePackage(
            path, "ID='" + wid + "' Name='" + wid + "' Version='" + version + "' type='swf'",
            m_root + "src/" + wid + version));
        return path;
    }
    // An installed package with its package information.
    void Install(CWidgetListStore& store, const std::string& wid, const std::string& version) {
        Package(m_widgets, wid, version);
        store.SetPackageInfo(wid, PackageInfo{wid, wid + ".fenwo", version});
    }
    // Prepares the user's files through a store of its own, separate from the service's lists, so
    // the two share nothing but what is on disk. The update time is set before WriteDeleted
    // because it is saved in the same file as the deleted ids.
    void WriteUserList(const Strings& ids, const Strings& deleted = {}, int64_t updateTime = 0) {
        CWidgetListStore store(m_install + "config/", m_widgets);
        store.LoadPackageInfo();
        for (const auto& id : ids) store.UserWidgets().push_back(id);
        for (const auto& id : deleted) store.AddDeleted(id);
        store.SetUpdateTime(updateTime);
        store.WriteUserWidgets(m_userFolder);
        store.WriteDeleted(m_userFolder);
    }
    bool Pump(const std::function<bool()>& done, int ms = -1) { return kelo::test::PumpUntil(done, ms); }
    void Serve(int ms) { kelo::test::Serve(ms); }
    // Stays true once the event is recorded, so a test that makes several requests must clear the
    // events before each one or the wait ends at once.
    bool LoginFinished() { return m_listener.Saw("LoginFinished 0"); }
    // Cuts each logged line at "&uid=", which drops the user, time and token. Parameters placed
    // before the uid survive, as in "cmd=download&wid=stale", while those after it are lost. A
    // line without a uid is kept whole, since find then returns npos.
    Strings Requests() {
        Strings out;
        for (const auto& line : m_peer->RequestLog()) out.push_back(line.substr(0, line.find("&uid=")));
        return out;
    }
    Strings UserWidgets() { return m_service->Lists().UserWidgets(); }

    ResultsHost m_host;
    Listener m_listener;
    std::unique_ptr<CFenwoWidget> m_service;
    std::unique_ptr<nettest::WebServicePeer> m_peer;
    std::string m_widgets;
    std::string m_userFolder;
};

// One reply drives each outcome of the comparison between server and local state: gone is dropped,
// kept is added without a download, newer is only marked, and stale and fresh are downloaded. The
// fifth entry, whose id contains a path, must produce neither a list entry nor a request.
TEST_F(FenwoWidgetResultsTest, ListReplyRemovesReAddsDownloadsAndMarksUpdates) {
    {
        CWidgetListStore store(m_install + "config/", m_widgets);
        Install(store, "gone", "1.0");   // listed locally, not by the server
        Install(store, "kept", "1.0");   // installed, not listed locally, same version on the server
        Install(store, "newer", "1.0");  // listed locally, the server has 1.2
        Install(store, "stale", "1.0");  // installed, not listed locally, the server has 1.1
    }
    WriteUserList({"gone", "newer"});
    StartPeer(R"({"wid": "kept", "version": "1.0"}, {"wid": "newer", "version": "1.2"},
                 {"wid": "stale", "version": "1.1"}, {"wid": "fresh", "version": "1.0"},
                 {"wid": "../evil", "version": "1.0"})");
    // The peer gets packages for just the two widgets that should be fetched. The 1.2 package of
    // newer is not provided because nothing should ask for it.
    Package(m_root + "peer/packages/", "stale", "1.1");
    Package(m_root + "peer/packages/", "fresh", "1.0");
    StartService();

    m_service->RequestWidgetList();
    ASSERT_TRUE(Pump([&] {
        return LoginFinished() && m_service->Records().Find("stale") && m_service->Records().Find("fresh");
    }));
    // Three results are the list reply and the two downloads. Waiting for the count makes sure the
    // last download has been handled to its end, not merely that its record has appeared.
    ASSERT_TRUE(Pump([&] { return m_host.results >= 3; }));

    EXPECT_TRUE(m_listener.Saw("Removed gone 0"));
    EXPECT_FALSE(m_service->Records().Find("gone"));
    EXPECT_TRUE(fs::exists(m_widgets + "gone.fenwo"));  // the package stays
    EXPECT_TRUE(m_listener.Saw("Added kept 1.0"));
    WidgetInfo* newer = m_service->Records().Find("newer");
    ASSERT_TRUE(newer);
    // An available update shows as this flag together with serviceValue -1.
    // UpdateDownloadReportsProgressAndReplacesTheRecord checks that the flag is gone once the
    // update has been installed.
    EXPECT_EQ(newer->flags & kWidgetFlagService1, kWidgetFlagService1);
    EXPECT_EQ(newer->serviceValue, -1);
    EXPECT_EQ(newer->version, "1.0");  // fetched only when asked
    EXPECT_TRUE(m_listener.Saw("Changed newer -1 0"));
    EXPECT_EQ(m_service->Records().Find("stale")->version, "1.1");
    EXPECT_EQ(m_service->Lists().Packages().at("stale").version, "1.1");
    EXPECT_EQ(m_service->Lists().Packages().at("fresh").file, "fresh.fenwo");

    Strings ids = UserWidgets();
    ASSERT_EQ(ids.size(), 4u);
    // The first two places are fixed: newer was in the local list and kept is appended while the
    // reply is handled. The two downloads may finish in either order, so their ids are compared as
    // a set, and so are their requests below.
    EXPECT_EQ(Strings(ids.begin(), ids.begin() + 2), (Strings{"newer", "kept"}));
    EXPECT_EQ(std::set<std::string>(ids.begin() + 2, ids.end()), (std::set<std::string>{"stale", "fresh"}));

    EXPECT_EQ(m_service->RunState(), kRunSignedIn);
    EXPECT_EQ(m_host.session.signedIn, 1);
    Strings requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET /manager/manager.php?cmd=get");
    EXPECT_EQ(std::set<std::string>(requests.begin() + 1, requests.end()),
              (std::set<std::string>{"GET /manager/manager.php?cmd=download&wid=stale",
                                     "GET /manager/manager.php?cmd=download&wid=fresh"}));
    // The lists were saved on arrival.
    EXPECT_NE(fenwo_test::ReadText(m_userFolder + "wget_ult.xml").find("newer"), std::string::npos);
}

// Guards against data loss: an error reply or an unreadable one must not be taken for an empty
// widget list, which would remove everything the user has.
TEST_F(FenwoWidgetResultsTest, AReplyThatIsNotAManagerReplyKeepsTheWidgets) {
    {
        CWidgetListStore store(m_install + "config/", m_widgets);
        Install(store, "clock", "1.0");
    }
    WriteUserList({"clock"});
    StartPeer("");  // a good reply would remove clock
    StartService();
    WidgetInfo info;
    info.id = "clock";
    m_service->Records().Insert(info);
    m_service->Lists().AddUserWidget("clock");
    for (const char* mode : {"error", "notjson", "nofenwo", "500", "empty"}) {
        SCOPED_TRACE(mode);
        SetMode(mode);
        // Without this, the LoginFinished event of the previous round would end the wait before
        // the new reply had come.
        m_listener.events.clear();
        m_service->RequestWidgetList();
        ASSERT_TRUE(Pump([&] { return LoginFinished(); }));
        // Comparing the whole list proves that no removal or clearing was announced, only the end
        // of the sign-in.
        EXPECT_EQ(m_listener.events, Strings{"LoginFinished 0"});
        EXPECT_TRUE(m_service->Records().Find("clock"));
        EXPECT_EQ(UserWidgets(), Strings{"clock"});
        // The sign-in is reported as finished, yet the run state does not advance to kRunSignedIn.
        // Each round therefore starts from the same state as the one before.
        EXPECT_EQ(m_service->RunState(), kRunSigningIn);
    }
    // The same list as a proper reply does remove it.
    SetMode("");
    m_listener.events.clear();
    m_service->RequestWidgetList();
    ASSERT_TRUE(Pump([&] { return LoginFinished(); }));
    EXPECT_TRUE(m_listener.Saw("Removed clock 0"));
    EXPECT_TRUE(UserWidgets().empty());
}

// The server owns clock but not ghost, so it confirms one deletion and refuses the other. The
// confirmed id leaves the pending list, the refused one stays, and the widget list is requested
// next.
TEST_F(FenwoWidgetResultsTest, PendingDeletionsKeepRefusedIdsThenTheListIsAsked) {
    WriteUserList({}, {"clock", "ghost"}, 77);
    StartPeer(R"({"wid": "clock", "version": "1.0"})");
    StartService();
    // Brings the saved ids and the time 77 into the service's own lists. Both must then turn up in
    // the delete request.
    m_service->Lists().ReadDeleted(m_userFolder);
    ASSERT_EQ(m_service->Lists().Deleted(), (Strings{"clock", "ghost"}));
    m_service->RequestPendingDeletions();
    ASSERT_TRUE(Pump([&] { return LoginFinished(); }));
    EXPECT_EQ(m_service->Lists().Deleted(), Strings{"ghost"});
    Strings requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /manager/manager.php?cmd=delete");
    // The full log line is needed here, because in this request the ids come after the uid and
    // Requests() has cut them off.
    EXPECT_NE(m_peer->RequestLog()[0].find("&updatetime=77&wid=clock,ghost"), std::string::npos);
    EXPECT_EQ(requests[1], "GET /manager/manager.php?cmd=get");
    // The reply's time was written with the shortened list (and then replaced by the list's own time).
    std::string deleted = fenwo_test::ReadText(m_userFolder + "wget_delt.xml");
    EXPECT_EQ(deleted.find("clock"), std::string::npos);
    EXPECT_NE(deleted.find("ghost"), std::string::npos);
    EXPECT_NE(m_service->Lists().UpdateTime(), 77);
}

// When the delete request itself fails, clock stays pending and the single logged request shows
// that the widget list is not asked for. The sign-in still ends with result 0, so a caller waiting
// for it is not left hanging.
TEST_F(FenwoWidgetResultsTest, FailedPendingDeletionsEndTheSignIn) {
    WriteUserList({}, {"clock"}, 5);
    StartPeer("", "500");
    StartService();
    m_service->Lists().ReadDeleted(m_userFolder);
    m_service->RequestPendingDeletions();
    ASSERT_TRUE(Pump([&] { return LoginFinished(); }));
    EXPECT_EQ(m_service->Lists().Deleted(), Strings{"clock"});
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(FenwoWidgetResultsTest, RemovingAWidgetReportsTheDeletionAndOnlyAConfirmationClearsIt) {
    StartPeer(R"({"wid": "clock", "version": "1.0"})");
    StartService();
    m_service->SetRunState(kRunSignedIn);
    // Both widgets are put into the records and the user's list by hand, as no list reply has been
    // fetched in this test.
    for (const char* id : {"clock", "ghost"}) {
        WidgetInfo info;
        info.id = id;
        m_service->Records().Insert(info);
        m_service->Lists().AddUserWidget(id);
    }
    m_service->Lists().SetUpdateTime(9);
    m_service->RemoveWidget("clock");
    m_service->RemoveWidget("ghost");  // unknown to the server: refused
    ASSERT_TRUE(Pump([&] { return m_host.results >= 2; }));
    EXPECT_EQ(m_service->Lists().Deleted(), Strings{"ghost"});
    auto log = m_peer->RequestLog();
    ASSERT_EQ(log.size(), 2u);
    // The two requests may reach the peer in either order. Sorting puts clock before ghost, so
    // log[0] is the deletion of clock.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log[0], "GET /manager/manager.php?cmd=delete&wid=clock&uid=1001&updatetime=9&tgc=" + kToken);
    EXPECT_NE(fenwo_test::ReadText(m_userFolder + "wget_delt.xml").find("ghost"), std::string::npos);
}

// The peer's package carries the ID "other", while the update was requested for clock. The record
// must keep the id it was requested under and take just the new content, such as version 1.2.
TEST_F(FenwoWidgetResultsTest, UpdateDownloadReportsProgressAndReplacesTheRecord) {
    {
        CWidgetListStore store(m_install + "config/", m_widgets);
        Install(store, "clock", "1.0");
    }
    StartPeer(R"({"wid": "clock", "version": "1.2"})", "slow");
    // Padding makes the slow body come in many pieces.
    testpackage::WritePackage(
        m_root + "peer/packages/clock.fenwo",
        "ID='other' Name='clock' Version='1.2' type='swf' Build='" + std::string(30000, 'b') + "'",
        m_root + "src/big");
    StartService();
    m_service->SetRunState(kRunSignedIn);
    WidgetInfo info;
    // Reads the installed 1.0 package, so the record starts with real package data and the wait
    // for version 1.2 cannot succeed before the update arrives.
    ASSERT_EQ(ReadWidgetPackage(&info, (m_widgets + "clock.fenwo").c_str(), 0, 0), kPackageRead);
    // This flag must survive the replacement of the record, otherwise a running widget would be
    // taken for a stopped one after its update.
    info.flags |= kWidgetFlagService2;  // running
    m_service->Records().Insert(info);
    m_service->Lists().AddUserWidget("clock");

    m_service->UpdateWidget("clock");
    ASSERT_TRUE(Pump([&] { return m_service->Records().Find("clock")->version == "1.2"; }));
    const WidgetInfo* clock = m_service->Records().Find("clock");
    EXPECT_EQ(clock->version, "1.2");
    EXPECT_EQ(clock->id, "clock");
    EXPECT_EQ(clock->flags & kWidgetFlagService1, 0u);
    EXPECT_EQ(clock->flags & kWidgetFlagService2, kWidgetFlagService2);
    EXPECT_EQ(m_service->Lists().Packages().at("clock").version, "1.2");
    Strings progress;
    // Calling rfind with position 0 tests for a prefix. At least three such lines are required, so
    // two or more reports must come before or with the closing "Changed clock 100 0".
    for (const auto& e : m_listener.events)
        if (e.rfind("Changed clock", 0) == 0) progress.push_back(e);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.back(), "Changed clock 100 0");
}

// The server lists the widget but has no package file for it. The update time must fall from 55 to
// 0 both in memory and in the saved file, and neither a record nor a list entry may appear.
TEST_F(FenwoWidgetResultsTest, AFailedDownloadResetsTheUpdateTimeAndAddsNothing) {
    StartPeer(R"({"wid": "missing", "version": "1.0"})");
    StartService();
    m_service->Lists().SetUpdateTime(55);
    m_service->SetRunState(kRunSignedIn);
    m_service->DownloadWidget("missing");  // the peer has no package: 404
    ASSERT_TRUE(Pump([&] { return m_host.results >= 1; }));
    EXPECT_EQ(m_service->Lists().UpdateTime(), 0);
    EXPECT_NE(fenwo_test::ReadText(m_userFolder + "wget_delt.xml").find("updatetime=\"0\""),
              std::string::npos);
    EXPECT_FALSE(m_service->Records().Find("missing"));
    EXPECT_TRUE(UserWidgets().empty());
}

// The downloads of a synchronisation save the lists once, when the last of them has ended: until then the
// files hold what they held before (what a crash would leave), then everything.
TEST_F(FenwoWidgetResultsTest, ASynchronisationSavesItsListsWhenItsLastDownloadEnds) {
    StartPeer(R"({"wid": "first", "version": "1.0"}, {"wid": "second", "version": "1.0"})");
    Package(m_root + "peer/packages/", "first", "1.0");
    Package(m_root + "peer/packages/", "second", "1.0");
    StartService();
    m_service->SetRunState(kRunSignedIn);
    m_service->Lists().AddUserWidget("before");  // saved at once: no download is under way
    // Shows that saving works in this setup, so the missing ids further down are due to the
    // postponed save and not to a wrong folder.
    ASSERT_NE(fenwo_test::ReadText(m_userFolder + "wget_ult.xml").find("before"), std::string::npos);

    m_service->DownloadWidget("first");
    SetMode("holdSecond");  // the second download waits for its release
    // Started without pumping in between, so the first result cannot be handled before the second
    // download is under way. When first ends, it is therefore not the last one.
    m_service->DownloadWidget("second");
    ASSERT_TRUE(Pump([&] { return m_service->Records().Find("first") != nullptr; }));
    // The record is already in memory at this point, but neither file may name it while the second
    // download is still held.
    EXPECT_EQ(fenwo_test::ReadText(m_install + "config/wget_info.xml").find("first"), std::string::npos);
    EXPECT_EQ(fenwo_test::ReadText(m_userFolder + "wget_ult.xml").find("first"), std::string::npos);

    // This request to the peer lets go of the reply it is holding for the second package.
    ASSERT_TRUE(m_peer->Get("/release/Second"));
    ASSERT_TRUE(Pump([&] { return m_service->Records().Find("second") != nullptr; }));
    const std::string packages = fenwo_test::ReadText(m_install + "config/wget_info.xml");
    EXPECT_NE(packages.find("id=\"first\""), std::string::npos);
    EXPECT_NE(packages.find("id=\"second\""), std::string::npos);
    const std::string users = fenwo_test::ReadText(m_userFolder + "wget_ult.xml");
    EXPECT_NE(users.find("first"), std::string::npos);
    EXPECT_NE(users.find("second"), std::string::npos);
}

// A downloaded package that cannot be stamped or read is not left in the package folder unlisted; one
// that reads joins the user's widgets, its files private to the user.
TEST_F(FenwoWidgetResultsTest, DownloadedPackagesAreReadOrRemoved) {
    // With this mask, files and folders would by default be created readable by others, as 0644
    // and 0755. The 0600 and 0700 expected below must therefore come from the service's own
    // handling and not from a strict mask inherited from the environment.
    const mode_t saved = umask(022);
    StartPeer(R"({"wid": "fresh", "version": "1.0"}, {"wid": "bad", "version": "1.0"})");
    Package(m_root + "peer/packages/", "fresh", "1.0");
    Package(m_root + "peer/packages/", "bad", "1.0");
    StartService();
    m_service->SetRunState(kRunSignedIn);
    m_service->Lists().SetUpdateTime(55);

    uint64_t room = 0;  // no room to stamp the first one
    // The function captures room by reference, so raising the variable later changes the answer
    // without installing another workspace.
    SetPackageWorkspace({m_root + "work/", [&room](const std::string&) { return room; }});
    m_service->DownloadWidget("bad");
    // The failure announces itself by the update time dropping from 55 to 0, which is why 55 was
    // set beforehand.
    ASSERT_TRUE(Pump([&] { return m_service->Lists().UpdateTime() == 0; }));
    EXPECT_FALSE(fs::exists(m_widgets + "bad.fenwo"));
    EXPECT_FALSE(fs::exists(m_widgets + "bad"));
    EXPECT_FALSE(m_service->Records().Find("bad"));
    EXPECT_FALSE(m_service->Lists().HasPackage("bad"));

    // The operand is 64 bits wide because shifting a 32-bit 1 by 40 places is undefined. The
    // result, 1,099,511,627,776, is ample for the package.
    room = uint64_t{1} << 40;
    m_service->DownloadWidget("fresh");
    ASSERT_TRUE(Pump([&] { return m_service->Records().Find("fresh") != nullptr; }));
    EXPECT_EQ(UserWidgets(), Strings{"fresh"});
    EXPECT_EQ(fenwo_test::ModeOf(m_widgets + "fresh.fenwo"), 0600);
    EXPECT_EQ(fenwo_test::ModeOf(m_root + "work/fresh"), 0700);
    EXPECT_EQ(fenwo_test::ModeOf(m_root + "work/fresh/main.swf"), 0600);
    EXPECT_EQ(fenwo_test::ModeOf(m_install + "tmp"), 0700);
    umask(saved);
}

TEST_F(FenwoWidgetResultsTest, ShutdownStopsRequestsInFlight) {
    StartPeer("", "hang");
    StartService();
    m_service->RequestWidgetList();
    // Sleeps without pumping, which gives the request time to get on its way to a peer that does
    // not answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    m_service->Shutdown();
    // The condition is never true, so this serves messages for the full 300 ms. A result that
    // still slipped through after the shutdown would be delivered here and show up as a
    // LoginFinished event.
    Pump([] { return false; }, 300);
    EXPECT_EQ(m_service->RunState(), kRunSignedOut);
    EXPECT_FALSE(LoginFinished());
    m_host.service = nullptr;
    m_service.reset();
    // The clock started before Shutdown, so the limit covers the shutdown, the 300 ms of pumping
    // and the destruction. A service that waited for the hanging request would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FenwoWidgetResultsTest, ResultsAfterSignOutChangeNothing) {
    StartPeer(R"({"wid": "clock", "version": "1.0"})");
    StartService();
    m_service->SetRunState(kRunSignedOut);
    // The result is built by hand and passed in directly, which reproduces one that arrives after
    // the user has signed out. The reply is well formed and its empty list would remove the widget
    // during a sign-in, so the signed-out state is what keeps the record and silences the
    // listener.
    WidgetRequestResult result;
    result.kind = kRequestWidgetList;
    result.status = kRequestDone;
    result.reply = R"({"Fenwo": {"error": "0", "widgets": []}})";
    WidgetInfo info;
    info.id = "w";
    m_service->Records().Insert(info);
    m_service->OnDownloadResult(result);
    EXPECT_TRUE(m_service->Records().Find("w"));
    EXPECT_TRUE(m_listener.events.empty());
}

}  // namespace
}  // namespace kelo
