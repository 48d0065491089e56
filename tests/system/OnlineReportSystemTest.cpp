// The running client against the web-service peer: once signed in it reports online on its report timer,
// with the check value the service verifies, and on its mail timer it asks for the mail count, signed in
// or not. The timers' periods are shortened by settings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/peers/SignInPeers.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::WaitForText;

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789abcdef";

// Waits until the number after `marker` in the file is at least `least`.
bool WaitForCount(const fs::path& file, const std::string& marker, long least,
                  std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = ReadFile(file.string());
        size_t at = text.find(marker);
        if (at != std::string::npos && std::atol(text.c_str() + at + marker.size()) >= least) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(OnlineReportSystemTest, TheClientReportsOnlineAndAsksForTheMailCount) {
    ClientProcess client("report");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));
    systemtest::WriteAliceState(root / "peer", {},
                                R"("reportkey": ")" + std::string(kKey) + R"(", "mailcount": 4)");
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());

    client.SetSetting("HubPort", "0");
    client.SetSetting("HttpCaFile", (root / "ca" / "ca.pem").string());
    client.SetSetting("SsoService", peers.Sso());
    client.SetSetting("WebServiceSite", peers.Site());
    client.SetSetting("OnlineStatusSite", peers.Site());
    client.SetSetting("MailServiceSite", peers.Site());
    client.SetSetting("ReportKey", kKey);
    client.SetSetting("OnlineReportPeriodMs", "200");
    client.SetSetting("MailCountPeriodMs", "200");
    client.SetEnvironment("KELO_TRACE", "1");
    client.SetErrorFile(root / "traces.log");
    const fs::path done = root / "done";
    ASSERT_TRUE(systemtest::StartWithScript(client, root / "script.txt",
                                            "signin alice secret\nwaitfile " + done.string() + "\nexit\n"));

    const fs::path requests = root / "peer" / "requests.log";
    const fs::path state = root / "peer" / "state.json";
    ASSERT_TRUE(WaitForText(root / "halvex.log", "OnLoginFinished 0\n"))
        << ReadFile((root / "halvex.log").string());
    // MD5 of "1001,102,fenwo,fenwo,1,2.0,fenwo,0123456789abcdef".
    EXPECT_TRUE(
        WaitForText(requests,
                    "GET /status/Insert.php?UID=1001&Check=da83f6ea51464418b747a210456ed511&ProductType=102"
                    "&UserTerminalID=\"fenwo\"&ServerTerminalID=\"fenwo\"&Status=1&ProductVersion=\"2.0\""
                    "&ProductPosition=\"fenwo\"\n"))
        << ReadFile(requests.string());
    // The service found the check value good, more than once.
    EXPECT_TRUE(WaitForCount(state, "\"count\": ", 2)) << ReadFile(state.string());
    EXPECT_TRUE(WaitForText(requests, "GET /mailproxy/mail.php\n")) << ReadFile(requests.string());
    EXPECT_TRUE(WaitForCount(state, "\"mailrequests\": ", 2)) << ReadFile(state.string());

    std::ofstream(done) << "1";
    EXPECT_EQ(client.WaitExit(), 0);
    EXPECT_EQ(ReadFile((root / "traces.log").string()).find(kKey), std::string::npos)
        << "the key is never traced";
}

}  // namespace
