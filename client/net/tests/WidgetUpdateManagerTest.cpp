/*
 * Runs the widget manager against a local web-service peer and checks the exact request text, the
 * reported results and the files that downloads leave behind. A test picks the peer's behaviour
 * through SetSite or the settings file, starts a request, waits for its final result in the shared
 * recorder, and then looks at the peer's log or the disk. Loops clear the recorder before each
 * request, so that waits and counts concern that request alone. A return value of 1 only says that
 * the call was taken; whether the request succeeded comes later, through the recorder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "client/net/ManagerReply.h"
#include "client/net/WidgetUpdateManager.h"
#include "client/net/tests/ManagerTestSupport.h"
#include "protocol/WidgetPackage.h"

namespace kelo::manager_test {
namespace {

// The manager holds a plain pointer to m_results, so the recorder is declared before it and
// outlives it. TearDown destroys the manager before the base fixture is taken down, which ends
// requests that are still running while the things they use exist.
class WidgetUpdateManagerTest : public ManagerPeerTest {
protected:
    void SetUp() override {
        ManagerPeerTest::SetUp();
        m_manager.reset(CreateWidgetUpdateManager());
        ASSERT_TRUE(m_manager);
        m_manager->SetCallback(&m_results);
    }
    void TearDown() override {
        m_manager.reset();
        ManagerPeerTest::TearDown();
    }
    // Names of unfinished downloads left in the tmp folder. Tests expect none after a final
    // result, whether the download succeeded or failed. The folder itself must exist, as the
    // iterator throws otherwise.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(m_root + "tmp"))
            if (e.path().string().find(".fenwo.kelotmp-") != std::string::npos)
                names.push_back(e.path().filename());
        return names;
    }

    // The manager comes from a factory function, so it is given back through DestroyNetService and
    // not with delete.
    struct Deleter {
        void operator()(IWidgetDownloader* d) const { DestroyNetService(d); }
    };
    ResultRecorder m_results;
    std::unique_ptr<IWidgetDownloader, Deleter> m_manager;
};

// One call and everything it must cause: the logged request, the kind of its result and the widget
// id in that result. The id is empty for requests that name several widgets or none.
struct RequestCase {
    const char* name;
    int32_t kind;
    std::function<int(IWidgetDownloader&)> call;
    std::string line;  // as the peer logs it: method, path and query, and a POST's body after a tab
    const char* wid;
};

TEST_F(WidgetUpdateManagerTest, EveryKindSendsItsRequestByteForByte) {
    const std::string page = "/manager/manager.php";
    const std::string T = kTgc;
    // The lines are compared whole, so the order of the parameters counts as much as their values.
    // In POST bodies a space is sent as %20 and not as '+', and the '+' and '=' of the encoded
    // widget configs are sent as %2B and %3D. An empty widget list still sends a config.
    std::vector<RequestCase> cases = {
        {"list", kRequestWidgetList, [&](auto& m) { return m.GetWidgetList("1001", T); },
         "GET " + page + "?cmd=get&uid=1001&tgc=" + T, ""},
        {"delete one", kRequestDelete, [&](auto& m) { return m.DeleteWidget("clock", "1001", T, "5"); },
         "GET " + page + "?cmd=delete&wid=clock&uid=1001&updatetime=5&tgc=" + T, "clock"},
        {"delete three", kRequestDeleteList,
         [&](auto& m) {
             return m.DeleteWidgets({"a", "b", "c"}, "1001", T, "-7");
         },
         "GET " + page + "?cmd=delete&uid=1001&tgc=" + T + "&updatetime=-7&wid=a,b,c", ""},
        {"set context", kRequestSetContext,
         [&](auto& m) { return m.SetWidgetContext("weather", "city=Oslo & more", "1001", T); },
         "POST " + page + "\tcmd=set&wid=weather&uid=1001&tgc=" + T + "&context=city%3DOslo%20%26%20more",
         "weather"},
        {"query", kRequestQuery,
         [&](auto& m) {
             return m.QueryWidgets({"clock", "weather"}, "1001", T);
         },
         "GET " + page + "?cmd=query&uid=1001&tgc=" + T + "&wid=clock,weather", ""},
        {"messages", kRequestMessages, [&](auto& m) { return m.GetMessages("0", "1001", T); },
         "GET " + page + "?cmd=msg&uid=1001&tgc=" + T + "&lasttime=0", ""},
        {"config", kRequestSetConfig, [&](auto& m) { return m.SetConfig("a=b", "1001", T); },
         "POST " + page + "\tcmd=config&uid=1001&tgc=" + T + "&context=a%3Db", ""},
        {"widget config, empty", kRequestSetWidgetConfig,
         [&](auto& m) { return m.SetWidgetConfig({}, "1001", T); },
         "POST " + page + "\tcmd=config&uid=1001&tgc=" + T + "&context=PHdpZGdldHM%2BPC93aWRnZXRzPg%3D%3D",
         ""},
        {"widget config, two", kRequestSetWidgetConfig,
         [&](auto& m) {
             return m.SetWidgetConfig({"a", "b"}, "1001", T);
         },
         "POST " + page + "\tcmd=config&uid=1001&tgc=" + T +
             "&context=PHdpZGdldHM%2BPGl0ZW0gd2lkPSdhJy8%2BPGl0ZW0gd2lkPSdiJy8%2BPC93aWRnZXRzPg%3D%3D",
         ""},
        {"download", kRequestDownload, [&](auto& m) { return m.DownloadWidget("nothere", "1001", T); },
         "GET " + page + "?cmd=download&wid=nothere&uid=1001&tgc=" + T, "nothere"},
        {"download update", kRequestDownloadUpdate,
         [&](auto& m) { return m.DownloadWidgetUpdate("nothere", "1001", T); },
         "GET " + page + "?cmd=download&wid=nothere&uid=1001&tgc=" + T, "nothere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_results.Clear();
        // Waiting for the final result before reading the log makes sure that the last logged
        // request is this one, since no other is running.
        ASSERT_EQ(c.call(*m_manager), 1);
        WidgetRequestResult r;
        ASSERT_TRUE(m_results.WaitFinal(c.kind, r));
        EXPECT_EQ(LastRequest(), c.line);
        EXPECT_EQ(r.wid, c.wid);
        // The peer has no package called "nothere", so both download kinds end as failures here;
        // the test is about their request line. That line is the same for both, and only the kind
        // of the result tells them apart.
        if (c.kind == kRequestDownload || c.kind == kRequestDownloadUpdate) {
            EXPECT_EQ(r.status, kRequestFailed);  // no such package: 404
            EXPECT_TRUE(r.reply.empty());
        } else {
            EXPECT_EQ(r.status, kRequestDone);
            EXPECT_NE(r.reply.find("\"Fenwo\""), std::string::npos) << r.reply;
            EXPECT_NE(r.reply.find("\"error\": \"0\""), std::string::npos) << r.reply;
        }
    }
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WidgetUpdateManagerTest, ValuesThatWouldChangeTheRequestAreEncodedOrRefused) {
    // A raw '&' would add a second cmd parameter, and a raw '#' would begin a fragment and cut off
    // what follows. Encoded as %26 and %23 they stay inside the values.
    ASSERT_EQ(m_manager->GetWidgetList("1001&cmd=delete", "a b#"), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestWidgetList, r));
    EXPECT_EQ(LastRequest(), "GET /manager/manager.php?cmd=get&uid=1001%26cmd%3Ddelete&tgc=a%20b%23");

    // The first request has ended, so this count is stable. The four calls below have ids that
    // could leave a folder. The delete and the context call return 0, while the downloads return
    // 1, yet none of them may reach the peer: the log grows by one, for the list delete that
    // follows.
    size_t before = m_peer->RequestLog().size();
    EXPECT_EQ(m_manager->DeleteWidget("../up", "1001", kTgc, "0"), 0);
    EXPECT_EQ(m_manager->SetWidgetContext("a/b", "x", "1001", kTgc), 0);
    EXPECT_EQ(m_manager->DownloadWidget("..", "1001", kTgc), 1);
    EXPECT_EQ(m_manager->DownloadWidgetUpdate("a\\b", "1001", kTgc), 1);
    m_results.Clear();
    // Unsafe ids drop out of a list; the rest of the list still goes.
    ASSERT_EQ(m_manager->DeleteWidgets({"clock", "../x", "weather"}, "1001", kTgc, "1"), 1);
    ASSERT_TRUE(m_results.WaitFinal(kRequestDeleteList, r));
    EXPECT_EQ(m_peer->RequestLog().size(), before + 1);
    EXPECT_EQ(LastRequest(),
              "GET /manager/manager.php?cmd=delete&uid=1001&tgc=" + kTgc + "&updatetime=1&wid=clock,weather");
    // The attribute is written in single quotes, so an apostrophe in an id would end it early; it
    // is escaped along with '<'.
    EXPECT_EQ(WidgetConfigText({"a'b", "c<d"}),
              "<widgets><item wid='a&apos;b'/><item wid='c&lt;d'/></widgets>");
    // Nothing but the list delete may report after the recorder was cleared, so a refused call
    // does not deliver a late result.
    for (const auto& res : m_results.Results()) EXPECT_EQ(res.kind, kRequestDeleteList);
}

TEST_F(WidgetUpdateManagerTest, FailedTransfersAndOddRepliesOfTextKinds) {
    struct Case {
        const char* mode;
        int32_t status;
        std::string reply;  // the start of the reported reply
    };
    // Done means that the transfer succeeded, not that the reply makes sense: HTML, an error reply
    // and an empty body are passed on as they came. Error statuses and a cut connection are
    // failures and carry no text, even if the peer sent some.
    for (const Case& c : std::vector<Case>{{"500", kRequestFailed, ""},
                                           {"404", kRequestFailed, ""},
                                           {"notjson", kRequestDone, "<html>"},
                                           {"error", kRequestDone, "{\"Fenwo\""},
                                           {"nolength", kRequestDone, "{\"Fenwo\""},
                                           {"empty", kRequestDone, ""},
                                           {"drop", kRequestFailed, ""}}) {
        SCOPED_TRACE(c.mode);
        SetSite(c.mode);
        m_results.Clear();
        ASSERT_EQ(m_manager->GetWidgetList("1001", kTgc), 1);
        WidgetRequestResult r;
        ASSERT_TRUE(m_results.WaitFinal(kRequestWidgetList, r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reply.substr(0, c.reply.size()), c.reply);
        // An empty expectation would match the start of any reply, so emptiness is checked
        // separately.
        if (c.reply.empty()) {
            EXPECT_TRUE(r.reply.empty());
        }
        EXPECT_EQ(m_results.Results().size(), 1u);  // one result per request
    }
}

TEST_F(WidgetUpdateManagerTest, RequestsOfOneKindRunningTogetherKeepTheirOwnReplies) {
    // The slow peer keeps the requests overlapping, which is what could mix up their buffers.
    SetSite("slow");
    std::set<std::string> uids;
    for (int i = 0; i < 7; ++i) {
        uids.insert("user" + std::to_string(i));
        ASSERT_EQ(m_manager->GetWidgetList("user" + std::to_string(i), kTgc), 1);
    }
    ASSERT_TRUE(m_results.WaitResults(uids.size()));
    auto results = m_results.Results();
    ASSERT_EQ(results.size(), uids.size());
    std::set<std::string> answered;
    for (const auto& r : results) {
        EXPECT_EQ(r.status, kRequestDone);
        ManagerReplyHeader header;
        ParseManagerReplyHeader(r.reply, header);  // "not signed in": each reply is whole and names its user
        EXPECT_EQ(header.error, 2) << r.reply;
        answered.insert(header.uid);
    }
    // Seven results that name seven different users leave no room for a lost, doubled or swapped
    // reply. The order of arrival is not checked.
    EXPECT_EQ(answered, uids);
}

TEST_F(WidgetUpdateManagerTest, DownloadReportsProgressThenPutsThePackageInPlace) {
    std::string bytes = PutPeerPackage("clock", "clock", "1.0", 60000);
    // A slow body arrives in pieces, so there are several progress reports to look at; at full
    // speed there might be too few.
    SetSite("slow");
    ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestDownload, r, "clock"));
    ASSERT_EQ(r.status, kRequestDone);
    EXPECT_EQ(r.package, m_root + "widgets/clock.fenwo");
    EXPECT_EQ(client_test::ReadFile(r.package), bytes);
    std::vector<int32_t> progress;
    for (const auto& res : m_results.Results())
        if (res.status == kRequestProgress) progress.push_back(res.progress);
    // Progress must never go back, must reach 100, and must be over before the final result, which
    // is the last one recorded.
    ASSERT_GT(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(m_results.Results().back().status, kRequestDone);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WidgetUpdateManagerTest, DownloadWithoutLengthReportsNoProgress) {
    std::string bytes = PutPeerPackage("clock", "clock");
    SetSite("nolength");
    ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestDownload, r, "clock"));
    EXPECT_EQ(r.status, kRequestDone);
    // Without an announced length no percentage can be worked out, so the final result is the only
    // one.
    EXPECT_EQ(m_results.Results().size(), 1u);
    EXPECT_EQ(client_test::ReadFile(m_root + "widgets/clock.fenwo"), bytes);
}

TEST_F(WidgetUpdateManagerTest, AFailedDownloadKeepsTheInstalledPackage) {
    client_test::WriteFile(m_root + "widgets/clock.fenwo", "installed");
    client_test::WriteFile(m_root + "peer/packages/clock.fenwo", "this is not a package");
    struct Case {
        const char* mode;
        int32_t kind;
    };
    // The empty mode is the peer's normal behaviour: the transfer itself succeeds and the package
    // is what fails. The other two rows fail in the transfer.
    for (const Case& c : std::vector<Case>{{"", kRequestDownload},         // does not read
                                           {"", kRequestDownloadUpdate},   // cannot be rewritten
                                           {"500", kRequestDownload},      // error status
                                           {"drop", kRequestDownload}}) {  // cut short
        SCOPED_TRACE(std::string(c.mode) + " kind " + std::to_string(c.kind));
        SetSite(c.mode);
        m_results.Clear();
        if (c.kind == kRequestDownload)
            m_manager->DownloadWidget("clock", "1001", kTgc);
        else
            m_manager->DownloadWidgetUpdate("clock", "1001", kTgc);
        WidgetRequestResult r;
        ASSERT_TRUE(m_results.WaitFinal(c.kind, r, "clock"));
        EXPECT_EQ(r.status, kRequestFailed);
        EXPECT_TRUE(r.package.empty());
        // The old content shows that the installed file is not touched before the new package has
        // arrived whole and been accepted.
        EXPECT_EQ(client_test::ReadFile(m_root + "widgets/clock.fenwo"), "installed");
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Text replies have their cap and packages theirs; a transfer past its cap fails and leaves nothing.
TEST_F(WidgetUpdateManagerTest, RepliesAndPackagesAboveTheirCapsFail) {
    // The package cap below is set to one byte less than this size, so the package is over by the
    // smallest possible amount.
    const std::string bytes = PutPeerPackage("clock", "clock", "1.0", 20000);
    client_test::WriteFile(
        m_root + "settings.conf",
        "WebServiceSite=127.0.0.1:" + std::to_string(m_peer->port()) +
            "/_/endless\nMaxReplyBytes=100000\nMaxPackageBytes=" + std::to_string(bytes.size() - 1) + "\n");
    // The manager already exists at this point, so the new limits must reach it through the
    // reloaded settings.
    Settings::Reload();
    ASSERT_EQ(m_manager->GetWidgetList("1001", kTgc), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestWidgetList, r));
    EXPECT_EQ(r.status, kRequestFailed);

    // With "nolength" there is no announced size to compare with the cap, so it has to hold by
    // counting the bytes that arrive.
    for (const char* mode : {"", "nolength"}) {
        SCOPED_TRACE(mode);
        client_test::WriteFile(m_root + "settings.conf",
                               "WebServiceSite=127.0.0.1:" + std::to_string(m_peer->port()) +
                                   (*mode ? std::string("/_/") + mode : "") +
                                   "\nMaxPackageBytes=" + std::to_string(bytes.size() - 1) + "\n");
        Settings::Reload();
        m_results.Clear();
        ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
        ASSERT_TRUE(m_results.WaitFinal(kRequestDownload, r, "clock"));
        EXPECT_EQ(r.status, kRequestFailed);
        EXPECT_FALSE(std::filesystem::exists(m_root + "widgets/clock.fenwo"));
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(WidgetUpdateManagerTest, APackagePathThatCannotBeReplacedFailsTheDownload) {
    PutPeerPackage("clock", "clock");
    client_test::WriteFile(m_root + "widgets/clock.fenwo/inside", "kept");  // a folder in the way
    // A file cannot take the name of an existing folder, so this download fails at its last step,
    // after a good package has arrived. The temporary file must be removed on that path too.
    ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestDownload, r, "clock"));
    EXPECT_EQ(r.status, kRequestFailed);
    EXPECT_EQ(client_test::ReadFile(m_root + "widgets/clock.fenwo/inside"), "kept");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WidgetUpdateManagerTest, UpdateDownloadCarriesTheWidgetIdIntoThePackage) {
    // The peer serves this file as clock while the package inside calls itself another-id. After
    // an update download the installed package must carry the id that was asked for, with its
    // version 1.2 left alone.
    PutPeerPackage("clock", "another-id", "1.2");
    ASSERT_EQ(m_manager->DownloadWidgetUpdate("clock", "1001", kTgc), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestDownloadUpdate, r, "clock"));
    ASSERT_EQ(r.status, kRequestDone);
    WidgetInfo info;
    ASSERT_EQ(ReadWidgetPackage(&info, r.package.c_str(), 0, 0), kPackageRead);
    EXPECT_EQ(info.id, "clock");
    EXPECT_EQ(info.version, "1.2");
}

TEST_F(WidgetUpdateManagerTest, CancelStopsTheLatestDownloadOfAWidget) {
    // Cancelling a widget that has no download also returns 1, so the return value does not tell
    // whether anything was stopped.
    EXPECT_EQ(m_manager->CancelDownload("never"), 1);
    // Large and slow enough that the download is still running when it is cancelled. A small
    // package could finish first and be installed.
    PutPeerPackage("clock", "clock", "1.0", 400000);
    SetSite("slow");
    ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
    // Wait until the body flows, then cancel.
    ASSERT_TRUE(m_results.WaitResults(1));
    EXPECT_EQ(m_manager->CancelDownload("clock"), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestDownload, r, "clock"));
    // A cancelled download reports the same status as a failed one.
    EXPECT_EQ(r.status, kRequestFailed);
    EXPECT_FALSE(std::filesystem::exists(m_root + "widgets/clock.fenwo"));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WidgetUpdateManagerTest, DestroyingStopsHangingRequestsWithoutReporting) {
    SetSite("hang");
    ASSERT_EQ(m_manager->GetWidgetList("1001", kTgc), 1);
    ASSERT_EQ(m_manager->DownloadWidget("clock", "1001", kTgc), 1);
    // Gives both requests time to reach the peer and hang there, so that running transfers are
    // stopped and not ones about to start.
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    // Destruction must break off the hanging transfers instead of waiting for them to time out,
    // and must not call back into the recorder. The reset in TearDown then finds an empty pointer
    // and does nothing.
    m_manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(m_results.Results().empty());
}

TEST_F(WidgetUpdateManagerTest, StopAllEndsRunningRequestsWithAFailure) {
    SetSite("hang");
    ASSERT_EQ(m_manager->GetWidgetList("1001", kTgc), 1);
    std::this_thread::sleep_for(200ms);
    // Unlike destruction, this reports the stopped request as failed, so a caller waiting for its
    // result is not left hanging.
    EXPECT_EQ(m_manager->StopAllAgain(), 1);
    WidgetRequestResult r;
    ASSERT_TRUE(m_results.WaitFinal(kRequestWidgetList, r));
    EXPECT_EQ(r.status, kRequestFailed);
    // The manager takes requests again afterwards.
    SetSite("");
    // The failure just recorded has the same kind as the next request and could be taken for its
    // result.
    m_results.Clear();
    ASSERT_EQ(m_manager->GetWidgetList("1001", kTgc), 1);
    ASSERT_TRUE(m_results.WaitFinal(kRequestWidgetList, r));
    EXPECT_EQ(r.status, kRequestDone);
}

}  // namespace
}  // namespace kelo::manager_test
