// The widget operations of the widget service against a host window that answers the session request and
// records what the service posts, with packages built in the test's own install folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/WidgetStart.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "protocol/FenwoCommandReader.h"
#include "protocol/WidgetPackage.h"
#include "tests/support/PumpUntil.h"
#include "tests/system/TestPackage.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// What the host saw: "code 9 w1", "code 5", "send <document>".
class OpsHost : public MessageWindow {
public:
    OpsHost() {
        OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (lParam) *reinterpret_cast<SessionInfo**>(lParam) = &session;
            return 0;
        });
        OnMessage(WM_WIDGET_COMMAND, [this](WPARAM code, LPARAM lParam) -> LRESULT {
            std::string line = "code " + std::to_string(code);
            if (code == kWidgetCommandHide || code == kWidgetCommandClose || code == kWidgetCommandUpdate) {
                const auto* record = reinterpret_cast<const WidgetCommandRecord*>(lParam);
                if (record) line += " " + record->widgetId + record->updateType + record->updateContext;
            }
            posted.push_back(line);
            return 0;
        });
        OnMessage(WM_ENGINE_SEND, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
            posted.push_back("send " + fenwo_test::EngineSendText(wParam, lParam));
            return 0;
        });
    }
    SessionInfo session;
    Strings posted;
};

class Listener : public IServerListener {
public:
    void OnWidgetsCleared() override { events.push_back("Cleared"); }
    void OnWidgetRemoved(const std::string& id, int reason) override {
        events.push_back("Removed " + id + " " + std::to_string(reason));
    }
    void OnWidgetAdded(WidgetInfo* info) override {
        events.push_back("Added " + info->id + " " + info->version);
    }
    void OnWidgetsSwapped(const std::string& a, const std::string& b) override {
        events.push_back("Swapped " + a + " " + b);
    }
    void OnWidgetChanged(WidgetInfo* info, int what) override {
        events.push_back("Changed " + info->id + " " + std::to_string(what));
    }
    void Reserved6() override {}
    void OnLoginFinished(int) override {}
    void OnLoggedOut() override {}
    void OnWidgetsRefreshed() override { events.push_back("Refreshed"); }
    void OnClientEvent(int) override {}
    void OnClientClosing(int) override {}
    void Reserved12() override {}
    int PresentMessage(const char* text, const char* caption, int) override {
        presented.push_back(std::string(caption) + " | " + text);
        return 0;
    }
    int RunPresentedMessage(int) override { return 0; }
    Strings events;
    Strings presented;  // the messages for the user
};

class FenwoWidgetOpsTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        fs::create_directories(m_root + "work");
        SetPackageWorkspace({m_root + "work/", {}});
        ASSERT_TRUE(m_host.Create("WidgetOpsHost", "host"));
        m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
        m_service->SetListener(&m_listener);
        m_widgets = m_install + "widgets/";
    }
    void TearDown() override {
        m_service.reset();
        m_host.Destroy();
        SetPackageWorkspace({});
        PrivateEnvironmentTest::TearDown();
    }

    // Serves the host's queue; returns what it saw and forgets it.
    Strings Posted() {
        kelo::test::Serve(30);
        return std::exchange(m_host.posted, {});
    }
    Strings Events() { return std::exchange(m_listener.events, {}); }

    WidgetInfo& AddWidget(const std::string& id, uint32_t flags = 0, int32_t kind = kWidgetKindSwf) {
        WidgetInfo info;
        info.id = id;
        info.name = "name-" + id;
        info.flags = flags;
        info.kind = kind;
        m_service->Records().Insert(info);
        m_service->Lists().AddUserWidget(id);
        return *m_service->Records().Find(id);
    }
    // As the sign-in leaves it: the user in the session, the lists read from (and saved to) the user's
    // folder.
    void SignIn(const std::string& userId) {
        m_host.session.userId = userId;
        m_service->SetRunState(kRunSignedIn);
        std::string folder;
        CInstallPaths().GetUserWidgetsFolder(folder, userId.c_str());
        m_service->Lists().BindUserFolder(folder);
    }
    std::string Package(const std::string& file, const std::string& attributes) {
        std::string path = m_widgets + file;
        EXPECT_TRUE(testpackage::WritePackage(path, attributes, m_root + "src/" + file));
        return path;
    }
    std::string UserFolder(const std::string& userId) { return m_install + "usr/" + userId + "/widgets/"; }
    int Engine(const std::string& document) { return m_service->OnEngineCommand(document); }

    OpsHost m_host;
    Listener m_listener;
    std::unique_ptr<CFenwoWidget> m_service;
    std::string m_widgets;
};

const std::string kStarted =
    "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>0</widget></fenwo>";
const std::string kStartFailed =
    "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>1</widget></fenwo>";
const std::string kClosed =
    "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='0'></widget></fenwo>";
const std::string kHidden =
    "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='1'></widget></fenwo>";

TEST_F(FenwoWidgetOpsTest, StopForgetsAPendingStartOrClosesTheWidget) {
    AddWidget("w1");
    m_service->PendingStarts() = {"w1", "w1"};
    EXPECT_NE(m_service->StopWidget("w1"), 0);
    EXPECT_EQ(m_service->PendingStarts().size(), 1u);  // only the first
    EXPECT_TRUE(Posted().empty());

    m_service->PendingStarts().clear();
    EXPECT_NE(m_service->StopWidget("w1"), 0);
    EXPECT_EQ(m_service->StopWidget("unknown"), 0);
    AddWidget("app", kWidgetFlagService2, kWidgetKindApp);
    EXPECT_EQ(m_service->StopWidget("app"), 0);  // no application-widget binder
    EXPECT_EQ(Posted(), Strings{"code 9 w1"});
}

TEST_F(FenwoWidgetOpsTest, RemovingARunningWidgetWaitsForTheHiddenReport) {
    SignIn("u1");
    AddWidget("w1");
    ASSERT_EQ(Engine(kStarted), 1);
    EXPECT_EQ(m_service->Lists().Running(), Strings{"w1"});
    Events();

    m_service->RemoveWidget("w1");
    EXPECT_EQ(Posted(), Strings{"code 8 w1"});
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    EXPECT_NE(m_service->Records().Find("w1"), nullptr);
    EXPECT_TRUE(Events().empty());

    ASSERT_EQ(Engine(kHidden), 1);
    EXPECT_EQ(m_service->Records().Find("w1"), nullptr);
    EXPECT_TRUE(m_service->Lists().UserWidgets().empty());
    EXPECT_TRUE(m_service->Lists().Running().empty());
    EXPECT_TRUE(m_service->Lists().Recent().empty());
    EXPECT_EQ(m_service->Lists().Deleted(), Strings{"w1"});
    EXPECT_NE(fenwo_test::ReadText(UserFolder("u1") + "wget_delt.xml").find("id=\"w1\""), std::string::npos);
    EXPECT_EQ(Events(), Strings{"Removed w1 1"});
}

TEST_F(FenwoWidgetOpsTest, RemovingAWidgetThatDoesNotRunRemovesItAtOnce) {
    AddWidget("w1");
    AddWidget("w2");
    m_service->PendingStarts() = {"w2"};
    m_service->RemoveWidget("w2");
    m_service->RemoveWidget("unknown");
    EXPECT_TRUE(m_service->PendingStarts().empty());
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    EXPECT_EQ(Events(), Strings{"Removed w2 1"});
    // Nobody signed in: nothing is noted for the web service.
    EXPECT_TRUE(m_service->Lists().Deleted().empty());
    EXPECT_TRUE(Posted().empty());
}

TEST_F(FenwoWidgetOpsTest, StartReports) {
    SignIn("u1");
    WidgetInfo& w1 = AddWidget("w1");
    ASSERT_EQ(Engine(kStartFailed), 1);
    EXPECT_EQ(w1.flags & kWidgetFlagService2, 0u);
    EXPECT_TRUE(m_service->Lists().Running().empty());
    EXPECT_TRUE(m_service->Lists().Recent().empty());
    EXPECT_EQ(Events(), (Strings{"Changed w1 0", "Changed w1 1"}));

    ASSERT_EQ(Engine(kStarted), 1);
    EXPECT_NE(w1.flags & kWidgetFlagService2, 0u);
    EXPECT_EQ(m_service->Lists().Running(), Strings{"w1"});
    ASSERT_EQ(m_service->Lists().Recent().size(), 1u);
    EXPECT_EQ(m_service->Lists().Recent()[0].second, "name-w1");
    EXPECT_EQ(Events(), (Strings{"Changed w1 0", "Changed w1 1"}));

    // Elements without an id or without a record are passed over.
    ASSERT_EQ(
        Engine("<fenwo cmd='widget' type='start' id=''><widget>0</widget><widget id='x'>0</widget></fenwo>"),
        1);
    EXPECT_EQ(m_service->Lists().Running(), Strings{"w1"});
    EXPECT_TRUE(Events().empty());
}

TEST_F(FenwoWidgetOpsTest, ClosedWidgetLosesItsSubscriptionsAndStays) {
    SignIn("u1");
    WidgetInfo& w1 = AddWidget("w1");
    ASSERT_EQ(Engine(kStarted), 1);
    ASSERT_EQ(Engine("<fenwo cmd='widget' type='message' id=''><widget id='w1' type='subscibe'><context>"
                     "<message id='news'/><message id='chat'/></context></widget></fenwo>"),
              1);
    m_service->Messages().Subscribe("w2", "news");
    Events();

    ASSERT_EQ(Engine(kClosed), 1);
    EXPECT_EQ(w1.flags & kWidgetFlagService2, 0u);
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    EXPECT_TRUE(m_service->Lists().Running().empty());
    EXPECT_EQ(m_service->Messages().Subscribed(),
              (CMessageService::Subscriptions{{"chat", {}}, {"news", {"w2"}}}));
    EXPECT_EQ(Events(), (Strings{"Changed w1 0", "Changed w1 1"}));
}

TEST_F(FenwoWidgetOpsTest, ReportsAboutUnknownWidgetsChangeNothing) {
    SignIn("u1");
    AddWidget("w1");
    const std::string other =
        "<fenwo cmd='widget' type='close' id=''><widget id='ghost' type='1'></widget></fenwo>";
    ASSERT_EQ(Engine(other), 1);
    EXPECT_TRUE(m_service->Lists().Deleted().empty());
    EXPECT_FALSE(fs::exists(UserFolder("u1") + "wget_delt.xml"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
}

TEST_F(FenwoWidgetOpsTest, EngineDocumentsThatAreNotWidgetReports) {
    struct Case {
        const char* document;
        int answer;
    } cases[] = {
        {"not xml", 0},
        {"<fenwo cmd='auth' type='get' id='1223'></fenwo>", 1},
        {"<fenwo cmd='Widget' type='start'><widget id='w1'>0</widget></fenwo>", 1},
        {"<fenwo cmd='widget'><widget id='w1'>0</widget></fenwo>", 0},
        {"<fenwo type='start'><widget id='w1'>0</widget></fenwo>", 1},
        {"<fenwo cmd='widget' type='update' id=''><widget id='w1' type='4'/></fenwo>", 1},
        {"<fenwo cmd='widget' type='other' id=''><widget id='w1'>0</widget></fenwo>", 1},
        {"<other cmd='widget' type='Start'><widget id='w1'>0</widget></other>", 1},
    };
    WidgetInfo& w1 = AddWidget("w1");
    for (const Case& c : cases) {
        EXPECT_EQ(Engine(c.document), c.answer) << c.document;
        EXPECT_EQ(w1.flags, 0u) << c.document;
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(FenwoWidgetOpsTest, DepartedEngineLeavesNoWidgetRunning) {
    WidgetInfo& w1 = AddWidget("w1");
    WidgetInfo& app = AddWidget("app", kWidgetFlagService2, kWidgetKindApp);
    ASSERT_EQ(Engine(kStarted), 1);
    Events();
    m_service->OnEnginePeerLeft();
    EXPECT_EQ(w1.flags & kWidgetFlagService2, 0u);
    EXPECT_NE(app.flags & kWidgetFlagService2, 0u);  // its program is connected elsewhere
    EXPECT_EQ(Events(), Strings{"Changed w1 1"});
    // A removal now goes through at once instead of waiting for a report that never comes.
    m_service->RemoveWidget("w1");
    EXPECT_EQ(m_service->Records().Find("w1"), nullptr);
    EXPECT_TRUE(Posted().empty());
}

TEST_F(FenwoWidgetOpsTest, RestartQueueSkipsWidgetsNoLongerTheUsers) {
    AddWidget("w1");
    m_service->Lists().RestartQueue() = {"gone", "w1"};
    EXPECT_EQ(m_service->StartNextQueued(), 0);  // not signed in
    SignIn("u1");
    EXPECT_EQ(m_service->StartNextQueued(), 1);
    EXPECT_TRUE(m_service->PendingStarts().empty());
    EXPECT_EQ(m_service->StartNextQueued(), 1);
    EXPECT_EQ(m_service->PendingStarts(), std::deque<std::string>{"w1"});
    EXPECT_EQ(m_service->StartNextQueued(), 0);
    EXPECT_EQ(Posted(), Strings{"code 5"});
}

TEST_F(FenwoWidgetOpsTest, StartFromThePage) {
    SignIn("u1");
    AddWidget("w1");
    AddWidget("updating", kWidgetFlagService1);
    AddWidget("notlisted");
    m_service->Lists().RemoveUserWidget("notlisted");
    struct Case {
        const char* id;
        const char* user;
        int32_t answer;
        bool queued;
    } cases[] = {
        {"w1", "u1", 1, true},         {"w1", "u2", 0, false},       {"w1", "", 0, false},
        {"notlisted", "u1", 0, false}, {"updating", "u1", 1, false},
    };
    for (const Case& c : cases) {
        m_service->PendingStarts().clear();
        EXPECT_EQ(m_service->StartFromPage(c.id, c.user), c.answer) << c.id << " " << c.user;
        EXPECT_EQ(m_service->PendingStarts().size(), c.queued ? 1u : 0u) << c.id << " " << c.user;
    }
}

TEST_F(FenwoWidgetOpsTest, UpdateRunningWidgetAndSwap) {
    AddWidget("w1");
    AddWidget("w2");
    m_service->PendingStarts() = {"w2"};
    m_service->UpdateRunningWidget("w2");
    m_service->UpdateRunningWidget("unknown");
    m_service->UpdateRunningWidget("w1");
    EXPECT_EQ(Posted(), Strings{"code 10 w141"});

    m_service->SwapWidgets("w1", "w2");
    EXPECT_EQ(m_service->Lists().UserWidgets(), (Strings{"w2", "w1"}));
    EXPECT_EQ(Events(), Strings{"Swapped w1 w2"});
}

TEST_F(FenwoWidgetOpsTest, ListFullAtSixtyFour) {
    SignIn("u1");
    for (int i = 0; i < 63; ++i) m_service->Lists().AddUserWidget("w" + std::to_string(i));
    EXPECT_EQ(m_service->IsListFull("u1"), 0);
    m_service->Lists().AddUserWidget("w63");
    EXPECT_EQ(m_service->IsListFull("u1"), 1);
    EXPECT_EQ(m_service->IsListFull("u2"), 0);
    EXPECT_EQ(m_service->IsListFull(""), 0);
}

TEST_F(FenwoWidgetOpsTest, ListTimeOnlyForTheSignedInUser) {
    m_service->SetListTime("", "55");
    EXPECT_EQ(m_service->Lists().UpdateTime(), 0);
    SignIn("u1");
    m_service->SetListTime("u2", "55");
    EXPECT_EQ(m_service->Lists().UpdateTime(), 0);
    m_service->SetListTime("u1", "-1234567890123");
    EXPECT_EQ(m_service->Lists().UpdateTime(), -1234567890123);
    EXPECT_NE(fenwo_test::ReadText(UserFolder("u1") + "wget_delt.xml").find("updatetime=\"-1234567890123\""),
              std::string::npos);
}

TEST_F(FenwoWidgetOpsTest, CancelFromThePage) {
    AddWidget("w1");
    EXPECT_EQ(m_service->CancelFromPage("other"), 1);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(m_service->CancelFromPage("w1"), 1);
    EXPECT_EQ(Events(), Strings{"Removed w1 1"});
    EXPECT_TRUE(m_service->Lists().UserWidgets().empty());
}

TEST_F(FenwoWidgetOpsTest, InstallStampsListsAndReinstalls) {
    std::string path = Package("w1.fenwo", "ID='old' Version='1.1' type='swf'");
    ASSERT_EQ(m_service->InstallPackage("w1", "", path, "9.9"), 1);
    WidgetInfo* record = m_service->Records().Find("w1");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, "1.1");
    EXPECT_EQ(record->packagePath, path);
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    ASSERT_TRUE(m_service->Lists().HasPackage("w1"));
    EXPECT_EQ(m_service->Lists().Packages().at("w1").file, "w1.fenwo");
    EXPECT_EQ(m_service->Lists().Packages().at("w1").version, "1.1");
    EXPECT_NE(fenwo_test::ReadText(m_install + "config/wget_info.xml").find("id=\"w1\""), std::string::npos);
    WidgetInfo stamped;
    ASSERT_EQ(ReadWidgetPackage(&stamped, path.c_str(), 0, 0), 0);
    EXPECT_EQ(stamped.id, "w1");
    EXPECT_EQ(Events(), (Strings{"Added w1 1.1", "Refreshed"}));

    // A reinstall replaces the record and cancels a start still pending; a running widget still runs.
    record->flags |= kWidgetFlagService2;
    m_service->PendingStarts() = {"w1"};
    Package("w1.fenwo", "ID='w1' Version='1.2' type='swf'");
    ASSERT_EQ(m_service->InstallPackage("w1", "", path, ""), 1);
    EXPECT_EQ(m_service->Records().Find("w1")->version, "1.2");
    EXPECT_NE(m_service->Records().Find("w1")->flags & kWidgetFlagService2, 0u);
    EXPECT_EQ(m_service->Lists().Packages().at("w1").version, "1.2");
    EXPECT_TRUE(m_service->PendingStarts().empty());
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    EXPECT_EQ(Events(), (Strings{"Removed w1 1", "Added w1 1.2", "Refreshed"}));
    EXPECT_TRUE(Posted().empty());
}

TEST_F(FenwoWidgetOpsTest, InstallRefusesWhatItMustNotTouch) {
    SignIn("u1");
    std::string inside = Package("w1.fenwo", "ID='w1' Version='1.1' type='swf'");
    std::string outside = m_root + "elsewhere/w1.fenwo";
    ASSERT_TRUE(testpackage::WritePackage(outside, "ID='w1' Version='1.1' type='swf'", m_root + "src/out"));
    fs::create_directories(m_widgets + "sub");
    std::string nested = m_widgets + "sub/w1.fenwo";
    fs::copy_file(inside, nested);
    std::string link = m_widgets + "link.fenwo";
    fs::create_symlink(outside, link);
    fs::create_directories(m_widgets + "dir.fenwo");
    std::string garbage = m_widgets + "garbage.fenwo";
    fenwo_test::WriteText(garbage, "not a package");

    struct Case {
        const char* name;
        std::string id, user, path;
    } cases[] = {
        {"another user", "w1", "u2", inside},
        {"nobody signed in as that user", "w1", "", inside},
        {"outside the package folder", "w1", "u1", outside},
        {"climbing out", "w1", "u1", m_widgets + "../elsewhere/w1.fenwo"},
        {"below the package folder", "w1", "u1", nested},
        {"a link to elsewhere", "w1", "u1", link},
        {"a folder", "w1", "u1", m_widgets + "dir.fenwo"},
        {"missing", "w1", "u1", m_widgets + "none.fenwo"},
        {"relative", "w1", "u1", "w1.fenwo"},
        {"unsafe id", "../w1", "u1", inside},
        {"id with a separator", "a/b", "u1", inside},
        {"empty id", "", "u1", inside},
        {"not a package", "g", "u1", garbage},
    };
    const std::string before = fenwo_test::ReadText(outside);
    for (const Case& c : cases) {
        EXPECT_EQ(m_service->InstallPackage(c.id, c.user, c.path, "1.1"), 0) << c.name;
    }
    EXPECT_EQ(m_service->Records().Size(), 0u);
    EXPECT_TRUE(m_service->Lists().UserWidgets().empty());
    EXPECT_TRUE(m_service->Lists().Packages().empty());
    EXPECT_EQ(fenwo_test::ReadText(outside), before);
    EXPECT_TRUE(Events().empty());

    EXPECT_EQ(m_service->InstallPackage("w1", "u1", inside, "1.1"), 1);
}

// Every change of the lists is on the disk when the operation that made it returns (an install answered
// 1 survives a kill), each file private to the user.
TEST_F(FenwoWidgetOpsTest, EveryChangeOfTheListsIsSavedWhenMade) {
    const mode_t saved = umask(022);
    SignIn("u1");
    const std::string folder = UserFolder("u1");
    auto file = [&](const char* name) { return fenwo_test::ReadText(folder + name); };
    std::string path = Package("w1.fenwo", "ID='w1' Name='one' Version='1.1' type='swf'");
    Package("w2.fenwo", "ID='w2' Name='two' Version='1.0' type='swf'");
    ASSERT_EQ(m_service->InstallPackage("w1", "u1", path, "1.1"), 1);
    ASSERT_EQ(m_service->InstallPackage("w2", "u1", m_widgets + "w2.fenwo", "1.0"), 1);
    EXPECT_EQ(file("wget_ult.xml"),
              "<Widgets>\n    <item id=\"w1\" />\n    <item id=\"w2\" />\n</Widgets>\n");
    EXPECT_NE(fenwo_test::ReadText(m_install + "config/wget_info.xml").find("id=\"w2\""), std::string::npos);

    m_service->SwapWidgets("w1", "w2");
    EXPECT_LT(file("wget_ult.xml").find("w2"), file("wget_ult.xml").find("w1"));
    Engine("<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>0</widget></fenwo>");
    EXPECT_NE(file("wget_runlt.xml").find("id=\"w1\""), std::string::npos);
    EXPECT_NE(file("wget_lt.xml").find("name=\"one\""), std::string::npos);
    m_service->SetPosition({1, 30, 40});
    EXPECT_NE(file("wget_config.xml").find("x=\"30\""), std::string::npos);
    m_service->RemoveWidget("w2");
    EXPECT_EQ(file("wget_ult.xml").find("w2"), std::string::npos);
    EXPECT_NE(file("wget_delt.xml").find("id=\"w2\""), std::string::npos);
    Engine(kClosed);
    EXPECT_EQ(file("wget_runlt.xml").find("w1"), std::string::npos);

    for (const char* name :
         {"wget_ult.xml", "wget_runlt.xml", "wget_lt.xml", "wget_config.xml", "wget_delt.xml"})
        EXPECT_EQ(test::ModeOf(folder + name), 0600) << name;
    EXPECT_EQ(test::ModeOf(m_install + "config/wget_info.xml"), 0600);
    for (const std::string& made : {m_widgets, folder, m_install + "usr/u1/", m_install + "config/"})
        EXPECT_EQ(test::ModeOf(made), 0700) << made;
    EXPECT_EQ(test::ModeOf(path), 0600);  // the stamped package
    EXPECT_EQ(test::ModeOf(m_widgets + "w1/Thumb.png"), -1);
    umask(saved);
}

// A save that fails (the disk full) is told to the user once, keeps the state in memory, and is done
// again by a later save; the lists' files are never left half written.
TEST_F(FenwoWidgetOpsTest, AFailedSaveIsReportedAndDoneAgainLater) {
    SignIn("u1");
    const std::string list = UserFolder("u1") + "wget_ult.xml";
    AddWidget("w1");
    ASSERT_NE(fenwo_test::ReadText(list).find("w1"), std::string::npos);
    {
        test::FileSizeLimit full(0);
        AddWidget("w2");
        AddWidget("w3");
        m_service->SaveUserLists();
    }
    EXPECT_EQ(m_service->Lists().UserWidgets(), (Strings{"w1", "w2", "w3"}));
    EXPECT_EQ(fenwo_test::ReadText(list).find("w2"), std::string::npos);
    EXPECT_GT(m_service->Lists().PendingWrites(), 0u);
    Posted();  // the report comes after the operation
    ASSERT_EQ(m_listener.presented.size(), 1u);
    EXPECT_NE(m_listener.presented[0].find("KeloFenwo | 无法保存文件 " + list), std::string::npos);
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(UserFolder("u1")))
        if (entry.path().filename().string().find("kelotmp") != std::string::npos)
            leftovers.push_back(entry.path());
    EXPECT_TRUE(leftovers.empty());

    // Room again: the next save writes what was kept (and the same file failing again is told again).
    m_service->SetPosition({1, 2, 3});
    EXPECT_NE(fenwo_test::ReadText(list).find("w3"), std::string::npos);
    EXPECT_EQ(m_service->Lists().PendingWrites(), 0u);
    {
        test::FileSizeLimit full(0);
        AddWidget("w4");
    }
    Posted();
    EXPECT_EQ(m_listener.presented.size(), 2u);
    m_service->SaveUserLists();
    EXPECT_NE(fenwo_test::ReadText(list).find("w4"), std::string::npos);
}

// What writers of earlier runs left when they were killed goes at the next start; the work of a writer
// that still runs, and other files, stay.
TEST_F(FenwoWidgetOpsTest, LeftoversOfInterruptedSavesGoAtStart) {
    const std::string dead = ".kelotmp-99999999-0";  // beyond any process id
    const std::string alive = ".kelotmp-" + std::to_string(getpid()) + "-0";
    const std::string user = UserFolder("u1");
    const Strings gone = {m_install + "config/wget_info.xml" + dead,
                          m_install + "config/wget_info.xml.Ab3dE9",
                          m_install + "config/config.xml.tmp4242",
                          user + "wget_ult.xml" + dead,
                          user + "wget_lt.xml.q1W2e3",
                          m_widgets + "w1.fenwo" + dead,
                          m_install + "tmp/w1.fenwo" + dead,
                          m_root + "work/w1" + dead + "/index.xml"};
    const Strings kept = {m_install + "config/wget_info.xml" + alive, user + "wget_ult.xml.bak",
                          user + "wget_ult.xml.toolong1", m_widgets + "w1.fenwo",
                          m_root + "work/w1/index.xml"};
    for (const auto& path : gone) fenwo_test::WriteText(path, "x");
    for (const auto& path : kept) fenwo_test::WriteText(path, "x");
    m_service.reset();
    m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
    for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(m_root + "work/w1" + dead));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A fresh install gets the folders the browser helpers download into, private to the user.
TEST_F(FenwoWidgetOpsTest, AFreshInstallHasItsDownloadFolders) {
    m_service.reset();
    fs::remove_all(m_install + "tmp");
    fs::remove_all(m_widgets);
    ASSERT_FALSE(fs::exists(m_install + "tmp"));
    m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
    for (const std::string& folder : {m_install + "tmp", m_widgets}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

// Archive work runs off the user-interface thread: while an install stamps its package, the window still
// answers; the answer to the helper comes when the work is done. A package above the cap is refused.
TEST_F(FenwoWidgetOpsTest, ArchiveWorkLeavesTheWindowAnswering) {
    std::string path = Package("w1.fenwo", "ID='w1' Version='1.1' type='swf'");
    std::mutex lock;
    std::condition_variable changed;
    bool working = false, release = false;
    SetPackageWorkspace({m_root + "work/", [&](const std::string&) {
                             std::unique_lock<std::mutex> hold(lock);
                             working = true;
                             changed.notify_all();
                             // Held until the other thread's send has returned, answered or not: a
                             // window blocked by this work must see that send give up first.
                             changed.wait(hold, [&] { return release; });
                             return uint64_t{1} << 40;
                         }});
    m_host.OnMessage(WM_APP, [](WPARAM, LPARAM) -> LRESULT { return 42; });
    LRESULT answer = 0;
    bool answered = false;
    std::thread other([&] {
        {
            std::unique_lock<std::mutex> hold(lock);
            kelo::test::WaitOn(changed, hold, [&] { return working; });
        }
        answered = SendMessageTimeout(m_host.GetHwnd(), WM_APP, 0, 0, SMTO_BLOCK,
                                      static_cast<UINT>(kelo::test::TestTimeLeft().count()), &answer) != 0;
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    });
    EXPECT_EQ(m_service->InstallPackage("w1", "", path, "1.1"), 1);
    other.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(m_service->Records().Find("w1"));
    SetPackageWorkspace({m_root + "work/", {}});

    std::string big =
        Package("w2.fenwo", "ID='w2' Version='1.1' type='swf' Build='" + std::string(9000, 'b') + "'");
    fenwo_test::WriteText(m_root + "settings.conf", "MaxPackageBytes=8000\n");
    Settings::Reload();
    EXPECT_EQ(m_service->InstallPackage("w2", "", big, "1.1"), 0);
    EXPECT_FALSE(m_service->Records().Find("w2"));
}

TEST_F(FenwoWidgetOpsTest, OfferAnswersWhetherToDownload) {
    std::string path = Package("w1.fenwo", "ID='w1' Version='1.1' type='swf'");
    EXPECT_EQ(m_service->OfferPackage("w1", "1.1"), 1);  // no package information

    m_service->Lists().SetPackageInfo("w1", {"w1", "w1.fenwo", "1.1"});
    // Installed, no record: read and listed.
    EXPECT_EQ(m_service->OfferPackage("w1", "1.1"), 0);
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    EXPECT_EQ(Events(), (Strings{"Added w1 1.1", "Refreshed"}));
    // Already the user's, same version: nothing to do. A newer one: download.
    EXPECT_EQ(m_service->OfferPackage("w1", "1.1"), -1);
    EXPECT_EQ(m_service->OfferPackage("w1", "1.0"), -1);
    EXPECT_EQ(m_service->OfferPackage("w1", "1.2"), 1);
    // Installed with a record but not the user's: listed again.
    m_service->Lists().RemoveUserWidget("w1");
    EXPECT_EQ(m_service->OfferPackage("w1", "1.1"), 0);
    EXPECT_EQ(m_service->Lists().UserWidgets(), Strings{"w1"});
    Events();

    // A package that can no longer be read is forgotten, so that it is downloaded again.
    m_service->Lists().SetPackageInfo("w2", {"w2", "w2.fenwo", "1.0"});
    EXPECT_EQ(m_service->OfferPackage("w2", "1.0"), 1);
    EXPECT_FALSE(m_service->Lists().HasPackage("w2"));
    EXPECT_TRUE(Events().empty());
}

TEST_F(FenwoWidgetOpsTest, SchemeCommandsReachTheOperations) {
    std::string path = Package("w1.fenwo", "ID='w1' Version='1.1' type='swf'");
    const std::string install = "KeloFenwo://|id=w1|usr=|version=1.1|file=" + path + "|method=301|";
    EXPECT_EQ(m_service->ExecuteSchemeCommand(install.c_str()), 1);
    EXPECT_EQ(m_service->ExecuteSchemeCommand("KeloFenwo://|id=w1|method=303|version=1.1|"), -1);
    EXPECT_EQ(m_service->ExecuteSchemeCommand("KeloFenwo://|id=w1|method=302|"), 0);
    EXPECT_EQ(m_service->PendingStarts(), std::deque<std::string>{"w1"});
    EXPECT_EQ(m_service->ExecuteSchemeCommand("KeloFenwo://|usr=|method=304|"), 0);
    EXPECT_EQ(m_service->ExecuteSchemeCommand("KeloFenwo://|id=w1|method=306|"), 0);
    EXPECT_TRUE(m_service->Lists().UserWidgets().empty());
    EXPECT_EQ(m_service->ExecuteSchemeCommand("kelofenwo://|id=w1|method=306|"), -1);
}

TEST_F(FenwoWidgetOpsTest, PushedMessagesReachTheSubscribersThroughTheWindow) {
    ASSERT_EQ(
        Engine("<fenwo cmd='widget' type='message' id=''>"
               "<widget id='w2' type='subscibe'><context><message id='news'/></context></widget>"
               "<widget id='w1' type='subscibe'><context><message id='news'/></context></widget>"
               "<widget id='w1' type='send'><context><message id='1'><to>bob</to><text>hi</text></message>"
               "</context></widget></fenwo>"),
        1);
    m_service->DeliverPushedMessage("news", "hello");
    m_service->DeliverPushedMessage("quiet", "nobody listens");
    Strings posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].rfind("send ", 0), 0u);
    EngineCommand delivery = ReadEngineCommand(posted[0].substr(5));
    ASSERT_EQ(delivery.messages.size(), 2u);
    EXPECT_EQ(delivery.messages[0].widgetId, "w2");
    EXPECT_EQ(delivery.messages[1].widgetId, "w1");
    EXPECT_EQ(delivery.messages[1].from, "news");
    EXPECT_EQ(delivery.messages[1].text, "hello");
}

}  // namespace
}  // namespace kelo
