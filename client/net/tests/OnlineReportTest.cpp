// The online report (its address and check value, one worker at a time, WM_REPORT_DONE) and the mail-count
// request on NetCore, against servers played on raw sockets.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/net/GetMailCount.h"
#include "client/net/HttpDownloader.h"
#include "client/net/HttpReqBuffer.h"
#include "client/net/WebOnlineReport.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "tests/peers/RawHttpPeer.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/PumpUntil.h"

using namespace kelo;
using namespace rawpeer;

namespace {

constexpr const char* kKey = "0123456789abcdef";
// MD5 of "1001,102,fenwo,fenwo,1,2.0,fenwo,0123456789abcdef".
constexpr const char* kCheck = "da83f6ea51464418b747a210456ed511";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n1";

// Points the client at a peer on the loopback address through a settings file named by
// KELO_SETTINGS. A test builds its RawHttpPeer first, because the port goes into the settings,
// then calls UseSettings, and only then starts a request.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_settings = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : ".") + "/report-settings.conf";
    }
    void TearDown() override {
        // The variable goes before the reload; in the other order the reload would take this
        // test's settings in again and leave them to later tests.
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        unlink(m_settings.c_str());
    }
    void UseSettings(const std::string& lines) {
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the file before Reload reads it. Truncating drops the lines of an earlier call.
        std::ofstream(m_settings, std::ios::trunc) << lines;
        chmod(m_settings.c_str(), 0600);
        setenv("KELO_SETTINGS", m_settings.c_str(), 1);
        Settings::Reload();
    }
    std::string Site(const RawHttpPeer& peer) const { return "127.0.0.1:" + std::to_string(peer.Port()); }

    std::string m_settings;
};

TEST(OnlineReportAddressTest, LineAndCheckValueForAKnownKey) {
    EXPECT_EQ(OnlineReportLine("1001", "2.0", kKey), "1001,102,fenwo,fenwo,1,2.0,fenwo,0123456789abcdef");
    EXPECT_EQ(OnlineReportAddress("status.kelo.example:81", "1001", "2.0", kKey),
              std::string("http://status.kelo.example:81/status/Insert.php?UID=1001&Check=") + kCheck +
                  "&ProductType=102&UserTerminalID=\"fenwo\"&ServerTerminalID=\"fenwo\"&Status=1"
                  "&ProductVersion=\"2.0\"&ProductPosition=\"fenwo\"");
    // Eight fields, the key last, whatever the user and version.
    for (const char* user : {"", "u", "user.name-1"}) {
        // None of the users holds a comma, so seven commas mean eight fields. With the empty user
        // the line starts with a comma, and the field still counts.
        std::string line = OnlineReportLine(user, "6.10", "KEY");
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 7) << line;
        EXPECT_EQ(line.substr(line.rfind(',') + 1), "KEY");
    }
}

// The owner window: it hands WM_REPORT_DONE to the report, noting how many reports the server had seen
// by then.
class Owner : public MessageWindow {
public:
    // Takes a reference to the caller's pointer because the report needs this window's handle and
    // so is built after it. The pointer is null until then, and both it and the peer must outlive
    // the handling of messages here.
    Owner(CWebOnlineReport*& report, RawHttpPeer& peer) {
        Create("ReportOwner", "");
        OnMessage(WM_REPORT_DONE, [&report, &peer, this](WPARAM, LPARAM) -> LRESULT {
            // Both counts are taken before OnReportDone, since that call lets the next queued
            // report start and would change them.
            connectionsAtDone.push_back(peer.Connections());
            queuedAtDone.push_back(report->QueuedCount());
            report->OnReportDone();
            return 0;
        });
    }
    std::vector<size_t> connectionsAtDone;
    std::vector<size_t> queuedAtDone;
};

TEST_F(ReportTest, OneReportAtATimeEachAfterTheWindowHandledTheLast) {
    // One script for each connection. The first holds its answer until Release, which keeps the
    // first worker running while the second report is queued.
    RawHttpPeer peer({{ReadHead(), WaitRelease(), Send(kOk)}, {ReadHead(), Send(kOk)}});
    UseSettings("OnlineStatusSite=" + Site(peer) + "\nReportKey=" + kKey + "\n");
    CWebOnlineReport* report = nullptr;
    Owner owner(report, peer);
    auto object = std::make_unique<CWebOnlineReport>(owner.GetHwnd());
    report = object.get();

    report->ReportOnline("1001", "2.0");
    report->ReportOnline("1001", "2.1");
    ASSERT_TRUE(peer.WaitRequest(0));
    EXPECT_TRUE(report->WorkerRunning());
    // The report being sent no longer counts as queued: two were asked for, one is with the
    // worker, one waits.
    EXPECT_EQ(report->QueuedCount(), 1u);
    EXPECT_EQ(peer.Connections(), 1u);

    // The first fetch ends, but until the window handles its WM_REPORT_DONE nothing else starts.
    peer.Release();
    ASSERT_TRUE(peer.WaitEnded(0));
    // PumpUntil has not run yet, so WM_REPORT_DONE is still unhandled although the first
    // connection is over.
    EXPECT_EQ(peer.Connections(), 1u);
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return owner.connectionsAtDone.size() == 1; }));
    EXPECT_EQ(owner.connectionsAtDone[0], 1u);
    EXPECT_EQ(owner.queuedAtDone[0], 1u);
    ASSERT_TRUE(peer.WaitRequest(1));
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return owner.connectionsAtDone.size() == 2; }));
    EXPECT_FALSE(report->WorkerRunning());
    EXPECT_EQ(report->QueuedCount(), 0u);

    const std::string fields =
        "&ProductType=102&UserTerminalID=\"fenwo\"&ServerTerminalID=\"fenwo\"&Status=1&ProductVersion=\"";
    // rfind with position 0 can match only at the very start, so a result of 0 means the request
    // begins with this text.
    EXPECT_EQ(peer.Received(0).rfind(std::string("GET /status/Insert.php?UID=1001&Check=") + kCheck + fields +
                                         "2.0\"&ProductPosition=\"fenwo\" HTTP/1.1\r\n",
                                     0),
              0u)
        << peer.Received(0);
    // Version 2.1 gives another check value than kCheck, so the comparison starts after it.
    EXPECT_NE(peer.Received(1).find(fields + "2.1\"&ProductPosition"), std::string::npos) << peer.Received(1);
    EXPECT_EQ(peer.Received(0).find(kKey), std::string::npos) << "the key itself never goes out";
}

TEST_F(ReportTest, AStrayReportDoneDoesNotWaitForTheWorker) {
    RawHttpPeer peer({ReadHead(), WaitRelease(), Send(kOk)});
    UseSettings("OnlineStatusSite=" + Site(peer) + "\nReportKey=" + kKey + "\n");
    CWebOnlineReport report(nullptr);
    report.ReportOnline("1001", "2.0");
    // The same user and version again: an equal report is queued, not merged with the one under
    // way.
    report.ReportOnline("1001", "2.0");
    ASSERT_TRUE(peer.WaitRequest(0));
    report.OnReportDone();  // not the worker's: it still runs
    EXPECT_TRUE(report.WorkerRunning());
    EXPECT_EQ(report.QueuedCount(), 1u);
    peer.Release();
}

TEST_F(ReportTest, ClosingStopsAFetchThatHangs) {
    RawHttpPeer peer({ReadHead(), Silence()});
    UseSettings("OnlineStatusSite=" + Site(peer) + "\nReportKey=" + kKey + "\nHttpTimeoutMs=600000\n");
    auto report = std::make_unique<CWebOnlineReport>(nullptr);
    report->ReportOnline("1001", "2.0");
    // This one is still queued when the object goes, and the single connection counted at the end
    // shows that it was never sent.
    report->ReportOnline("1002", "2.0");
    ASSERT_TRUE(peer.WaitRequest(0));
    report.reset();  // neither the server's silence nor the ten-minute limit holds this
    EXPECT_TRUE(peer.WaitEnded(0));
    EXPECT_EQ(peer.Connections(), 1u);
}

TEST_F(ReportTest, WithoutAKeySettingOneIsMadeAndKept) {
    RawHttpPeer peer({ReadHead(), Send(kOk)});
    UseSettings("OnlineStatusSite=" + Site(peer) + "\n");
    CWebOnlineReport report(nullptr);
    report.ReportOnline("1001", "2.0");
    ASSERT_TRUE(peer.WaitRequest(0));
    // Reading the settings again shows that the new key was stored, not just held in memory.
    Settings::Reload();
    std::string key = Settings::GetString("ReportKey", "");
    EXPECT_EQ(key.size(), 16u);
    EXPECT_NE(peer.Received(0).find(OnlineReportAddress("x", "1001", "2.0", key).substr(8)),
              std::string::npos);
}

// ---- the mail count ----

TEST_F(ReportTest, MailRequestBytesAndItsReply) {
    RawHttpPeer peer({ReadHead(), Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n12"), Close()});
    UseSettings("MailServiceSite=" + Site(peer) + "\n");
    CGetMailCount mail;
    mail.Request();
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return mail.Reply() == "12"; })) << mail.Reply();
    // An empty cookie text still sends the header.
    EXPECT_EQ(peer.Received(0),
              "GET /mailproxy/mail.php HTTP/1.1\r\nHost:" + Site(peer) +
                  "\r\nAccept: */*\r\nCOOKIE: \r\nUser-Agent: KeloFenwo/2.0 (compatible; MSIE "
                  "5.01; Windows NT 5.1;)\r\n\r\n");
    // The bare COOKIE header expected above depends on this shared object holding no cookie text.
    EXPECT_EQ(COldServerInfo::Instance().GetCookie(), "");
}

TEST_F(ReportTest, EachMailRequestReleasesTheLastAndStartsAFreshReply) {
    // Without a Content-Length the body lasts until the connection closes. The first peer stays
    // silent after "5", so that text must show up while the transfer is still open.
    RawHttpPeer peer({{ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\n5"), Silence()},
                      {ReadHead(), Send("HTTP/1.1 200 OK\r\n\r\n7"), Close()}});
    UseSettings("MailServiceSite=" + Site(peer) + "\n");
    CGetMailCount mail;
    mail.Request();
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return mail.Reply() == "5"; })) << mail.Reply();
    mail.Request();
    // Checked before messages are pumped again: Request itself empties the reply, so "7" cannot
    // end up behind "5".
    EXPECT_EQ(mail.Reply(), "");
    EXPECT_TRUE(peer.WaitEnded(0)) << "the first connection is closed";
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return mail.Reply() == "7"; })) << mail.Reply();
}

TEST(MailCountTest, ReplyStopsAtAZeroByte) {
    CGetMailCount mail;
    // The cut applies to one block, not to the whole reply: "ab" is kept from these five bytes,
    // and the next block is still appended, giving "abef".
    mail.OnData("ab\0cd", 5);
    mail.OnData("ef", 2);
    EXPECT_EQ(mail.Reply(), "abef");
}

// The client's HTTP connections are close-on-exec: a program started while one is open does not hold it.
// Each request below waits for an answer that does not come.
TEST_F(ReportTest, NoHttpConnectionPassesToAStartedProgram) {
    RawHttpPeer silent({ReadHead(), Silence()});
    const std::string site = Site(silent);
    UseSettings("OnlineStatusSite=" + site + "\nReportKey=" + kKey + "\nHttpTimeoutMs=600000\n");
    struct Case {
        const char* name;
        // Starts the request; what it returns ends it when let go.
        std::function<std::shared_ptr<void>()> start;
    } cases[] = {
        {"online report",
         [] {
             auto report = std::make_shared<CWebOnlineReport>(nullptr);
             report->ReportOnline("1001", "2.0");
             // The shared_ptr<void> keeps the deleter of the real type, so letting it go destroys
             // the report and ends its fetch.
             return std::shared_ptr<void>(report);
         }},
        {"request buffer",
         [&] {
             auto buffer = std::make_shared<CHttpReqBuffer>();
             buffer->Request(("http://" + site + "/x").c_str(), "", nullptr, 0);
             return std::shared_ptr<void>(buffer);
         }},
        {"downloader",
         [&] {
             auto* downloader = new CHttpDownloader();
             downloader->AddRef();
             downloader->SetUrl(("http://" + site + "/x").c_str());
             downloader->Start();
             // The downloader is counted by reference, so the deleter gives back the reference
             // taken by AddRef instead of deleting it, and stops the transfer first.
             return std::shared_ptr<void>(downloader, [](void* object) {
                 auto* downloader = static_cast<CHttpDownloader*>(object);
                 downloader->StopAndWait();
                 downloader->Release();
             });
         }},
    };
    auto connections = [&] { return kelo::test::DescriptorsTo(silent.Port()); };
    for (const Case& c : cases) {
        std::shared_ptr<void> request = c.start();
        // The requests connect in their own time; without this wait the loop below could run over
        // an empty list and check nothing.
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return !connections().empty(); })) << c.name;
        for (int fd : connections()) EXPECT_FALSE(kelo::test::Inheritable(fd)) << c.name;
        request.reset();
        // The connection must be gone before the next case, or its descriptor would pass for that
        // case's own.
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return connections().empty(); })) << c.name;
    }
}

}  // namespace
