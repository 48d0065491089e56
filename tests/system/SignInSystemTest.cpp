// The running client signed in by the stand-in management interface's script against the two services
// (the single-sign-on service over HTTPS with a test CA, the web service over HTTP): the user's widget
// list arrives and its widget is downloaded and added.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/peers/SignInPeers.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::ListedWidget;
using systemtest::WaitForText;

namespace {

namespace fs = std::filesystem;

// The test and the client's script take turns: the script stops at each waitfile until the test
// creates that file, and the test learns how far the client got from its log, the registry file
// and the peers' request log.
TEST(SignInSystemTest, ManagementInterfaceSignsInAndTheWidgetListArrives) {
    ClientProcess client("signin");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));

    // The user's list names one widget whose package only the web service has.
    fs::create_directories(root / "peer" / "packages");
    // The list entry and the package below agree on id and version, and the package file is the id
    // plus ".fenwo", the name looked for later in the client's widgets folder.
    systemtest::WriteAliceState(root / "peer", {ListedWidget("clock", "1.0", "1")});
    ASSERT_TRUE(testpackage::WritePackage((root / "peer" / "packages" / "clock.fenwo").string(),
                                          "ID='clock' Version='1.0' type='swf'", (root / "src").string()));
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());

    systemtest::UseSignInPeers(client, peers, root / "ca");
    const fs::path done = root / "done";
    // Without the first waitfile the sign-out could empty Current_UID before the test has seen
    // 1001 there; the second keeps the client running until the signed-out state has been checked.
    ASSERT_TRUE(systemtest::StartWithScript(client, root / "script.txt",
                                            "signin alice secret\nwaitfile " + done.string() +
                                                "\nsignout\nwaitfile " + (root / "done2").string() +
                                                "\nexit\n"));

    const fs::path log = root / "halvex.log";
    ASSERT_TRUE(WaitForText(log, "OnLoginFinished 0\n")) << ReadFile(log);
    // The checks below read their files once, without waiting, so they must come after this wait.
    ASSERT_TRUE(WaitForText(log, "OnWidgetAdded 1\n")) << ReadFile(log);  // the downloaded widget
    EXPECT_NE(ReadFile(root / "registry").find("Current_UID=1001"), std::string::npos);
    EXPECT_TRUE(fs::exists(client.InstallFolder() / "widgets" / "clock.fenwo"));
    EXPECT_NE(ReadFile(log).find("Script signin alice ***\n"), std::string::npos);
    EXPECT_EQ(ReadFile(log).find("secret"), std::string::npos);

    std::ofstream(done) << "1";
    ASSERT_TRUE(WaitForText(log, "OnLoggedOut\n")) << ReadFile(log);
    ASSERT_TRUE(WaitForText(root / "peer" / "requests.log", "cmd=loginout&uid=1001&from=0&tgc="));
    // The newline in the pattern makes it match only an empty value: "Current_UID=1001" does not
    // contain it.
    EXPECT_NE(ReadFile(root / "registry").find("Current_UID=\n"), std::string::npos)
        << ReadFile(root / "registry");
    std::ofstream(root / "done2") << "1";
    EXPECT_EQ(client.WaitExit(), 0);

    // Patterns ending in "st=ST-" or "tgc=" stop where a ticket value follows, while the first,
    // ending in a newline, must match to the end of its line. Each search starts at the top of the
    // log, so the order of the requests is not checked.
    std::string requests = ReadFile(root / "peer" / "requests.log");
    for (const char* line :
         {"GET /sso/login.php?username=alice&password=***&service=fenwo&returntype=TEXT2&client=app\n",
          "GET /manager/manager.php?cmd=login&uid=1001&from=0&st=ST-",
          "GET /manager/manager.php?cmd=get&uid=1001&tgc=",
          "GET /manager/manager.php?cmd=download&wid=clock&uid=1001&tgc="})
        EXPECT_NE(requests.find(line), std::string::npos) << line << "\n" << requests;
}

}  // namespace
