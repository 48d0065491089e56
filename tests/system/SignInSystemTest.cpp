// The running client signed in by the stand-in management interface's script against the two services
// (the single-sign-on service over HTTPS with a test CA, the web service over HTTP): the user's widget
// list arrives and its widget is downloaded and added.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/peers/SignInPeers.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using systemtest::ClientProcess;

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadText(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(SignInSystemTest, ManagementInterfaceSignsInAndTheWidgetListArrives) {
    ClientProcess client("signin");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));

    // The user's list names one widget whose package only the web service has.
    fs::create_directories(root / "peer" / "packages");
    std::ofstream(root / "peer" / "state.json") << R"({
        "accounts": {"alice": {"uid": "1001", "password": "secret"}}, "tickets": {},
        "widgets": {"1001": [{"wid": "clock", "version": "1.0", "detail": "", "public_date": "",
                              "thumbimage": "", "patch": "", "type": "1", "context": ""}]}})";
    ASSERT_TRUE(testpackage::WritePackage((root / "peer" / "packages" / "clock.fenwo").string(),
                                          "ID='clock' Version='1.0' type='swf'", (root / "src").string()));
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());

    client.SetSetting("HubPort", "0");
    client.SetSetting("HttpCaFile", (root / "ca" / "ca.pem").string());
    client.SetSetting("SsoService", peers.Sso());
    client.SetSetting("WebServiceSite", peers.Site());
    client.SetSetting("SignInListDelayMs", "50");
    const fs::path done = root / "done";
    const fs::path script = root / "script.txt";
    std::ofstream(script) << "signin alice secret\nwaitfile " << done.string() << "\nsignout\nwaitfile "
                          << (root / "done2").string() << "\nexit\n";
    setenv("KELO_HALVEX_SCRIPT", script.c_str(), 1);
    ASSERT_TRUE(client.Start());
    unsetenv("KELO_HALVEX_SCRIPT");

    const fs::path log = root / "halvex.log";
    ASSERT_TRUE(WaitFor(log, "OnLoginFinished 0\n")) << ReadText(log);
    ASSERT_TRUE(WaitFor(log, "OnWidgetAdded 1\n")) << ReadText(log);  // the downloaded widget
    EXPECT_NE(ReadText(root / "registry").find("Current_UID=1001"), std::string::npos);
    EXPECT_TRUE(fs::exists(client.InstallFolder() / "widgets" / "clock.fenwo"));
    EXPECT_NE(ReadText(log).find("Script signin alice ***\n"), std::string::npos);
    EXPECT_EQ(ReadText(log).find("secret"), std::string::npos);

    std::ofstream(done) << "1";
    ASSERT_TRUE(WaitFor(log, "OnLoggedOut\n")) << ReadText(log);
    ASSERT_TRUE(WaitFor(root / "peer" / "requests.log", "cmd=loginout&uid=1001&from=0&tgc="));
    EXPECT_NE(ReadText(root / "registry").find("Current_UID=\n"), std::string::npos)
        << ReadText(root / "registry");
    std::ofstream(root / "done2") << "1";
    EXPECT_EQ(client.WaitExit(30s), 0);

    std::string requests = ReadText(root / "peer" / "requests.log");
    for (const char* line :
         {"GET /sso/login.php?username=alice&password=***&service=fenwo&returntype=TEXT2&client=app\n",
          "GET /manager/manager.php?cmd=login&uid=1001&from=0&st=ST-",
          "GET /manager/manager.php?cmd=get&uid=1001&tgc=",
          "GET /manager/manager.php?cmd=download&wid=clock&uid=1001&tgc="})
        EXPECT_NE(requests.find(line), std::string::npos) << line << "\n" << requests;
}

}  // namespace
