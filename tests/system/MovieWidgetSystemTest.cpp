// A movie widget on the whole road, on an X server of the test's own: the stand-in management interface
// signs the client in (web-service and sign-on peers), the movie widget's package is downloaded, the client
// starts it and the engine plays its movie (test-movies/message.swf) with its translucency on the screen,
// although the client's environment asks WebKit for no compositing; the start report sets the running flag;
// the movie's subscription, its sent messages and its unsubscription go through the engine and the hub to
// the client's message service and the message-server peer, and pushed messages reach the movie; a stop
// closes the window and clears the flag.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <filesystem>
#include <fstream>

#include "platform/MessageLoop.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XServer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"
#include "tests/system/WidgetRecords.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using kelo::test::XServer;
using systemtest::ClientProcess;
using systemtest::ListedWidget;

namespace {

namespace fs = std::filesystem;

// Serves this thread's loop (the message-server peer's output) while it waits; without a limit, within the
// test's own time: the player starting on a busy machine is slow, not broken.
bool WaitUntil(const std::function<bool()>& done, int limitMs = -1) {
    return kelo::test::PumpUntil(done, limitMs, "WaitUntil");
}

struct Rgb {
    int r, g, b;
};
Rgb Split(unsigned long pixel) {
    return {static_cast<int>(pixel >> 16), static_cast<int>((pixel >> 8) & 0xFF),
            static_cast<int>(pixel & 0xFF)};
}
bool Near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

TEST(MovieWidgetSystemTest, TheClientStartsAMovieWidgetThatExchangesMessagesAndStopsIt) {
    XServer x;
    ASSERT_TRUE(x.Start()) << x.Problem();
    x.PaintRoot(0x0000FF);
    ClientProcess client("movie");
    ASSERT_TRUE(
        client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "libQuenta.so", "KeloWidget"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));
    fs::create_directories(root / "peer" / "packages");
    systemtest::WriteAliceState(root / "peer", {ListedWidget("mw", "1.1", "1")});
    ASSERT_TRUE(testpackage::WritePackage(
        (root / "peer" / "packages" / "mw.fenwo").string(),
        "ID='mw' Version='1.1' type='swf' Name='Movie' OrigWidth='300' OrigHeight='200'",
        (root / "src").string(), "<description>test</description>",
        ReadFile(std::string(KELO_TEST_MOVIES) + "message.swf")));
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());
    peertest::LinePeerProcess messageServer(peertest::MessageServerArgv());
    const int messagePort = messageServer.WaitPort();
    ASSERT_GT(messagePort, 0);

    systemtest::UseSignInPeers(client, peers, root / "ca");
    client.SetSetting("GalvoPort", "0");
    client.SetSetting("MessageServerHost", "127.0.0.1");
    client.SetSetting("MessageServerPort", std::to_string(messagePort));
    client.SetSetting("MoviePlayerFolder", std::string(KELO_BIN_DIR) + "/ruffle/");
    // What a desktop without a working graphics driver may hold; movies need compositing all the same.
    client.SetEnvironment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    client.SetEnvironment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    ASSERT_TRUE(systemtest::StartWithScript(client, root / "script.txt",
                                            "signin alice secret\nwaitfile " + (root / "go-start").string() +
                                                "\nstart mw 2\nwaitfile " + (root / "go-stop").string() +
                                                "\nstop mw\nwaitfile " + (root / "go-exit").string() +
                                                "\nsignout\nwait 500\nexit\n"));
    const fs::path log = root / "halvex.log";
    auto logHas = [&](const std::string& text) { return ReadFile(log).find(text) != std::string::npos; };

    // Signed in, to the message server too, and the package is there.
    ASSERT_TRUE(WaitUntil([&] { return logHas("OnLoginFinished 0\n") && logHas("OnWidgetAdded 1\n"); }))
        << ReadFile(log) << ReadFile(root / "peer" / "requests.log");
    ASSERT_TRUE(messageServer.WaitPrefix("RECV MsgID=LoginRqST&", nullptr)) << messageServer.AllLines();
    std::ofstream(root / "go-start") << "1";

    // The engine shows the movie: opaque red, half-transparent green over the blue desktop, clear beside.
    ASSERT_TRUE(WaitUntil([&] { return x.FindTitled("Movie") != 0; })) << ReadFile(log);
    auto [wx, wy, width, height] = x.Rect(x.FindTitled("Movie"));
    EXPECT_GE(width, 300);
    EXPECT_GE(height, 200);
    Rgb red{}, half{}, clear{};
    bool drawn = WaitUntil([&, wx = wx, wy = wy] {
        red = Split(x.ScreenPixel(wx + 50, wy + 50));
        half = Split(x.ScreenPixel(wx + 150, wy + 50));
        clear = Split(x.ScreenPixel(wx + 250, wy + 50));
        return Near(red, {255, 0, 0}, 8) && Near(half, {0, 128, 127}, 12) && Near(clear, {0, 0, 255}, 8);
    });
    const fs::path artifacts = fs::path(KELO_BIN_DIR) / ".." / "test-artifacts";
    fs::create_directories(artifacts);
    const std::string shot = (artifacts / "movie_widget_system.png").string();
    EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(drawn) << half.r << "," << half.g << "," << half.b << " / " << clear.r << "," << clear.g
                       << "," << clear.b;
    // The start report reached the client's records.
    EXPECT_TRUE(WaitUntil([&] { return systemtest::LastRunning(ReadFile(log), "mw") == true; }))
        << ReadFile(log);

    // The movie subscribed on its first frame; a push of its type comes back as its echo. (An echo holding
    // '&' would not fit the line protocol, which is why the text is plain here.)
    const std::string echo =
        "RECV MsgID=UpMsgRq&Token=4711&To=echo&Msg=<id>news</id><from>news</from><message>hello "
        "movie</message>";
    size_t seen = std::string::npos;
    while (seen == std::string::npos && kelo::test::TestTimeLeft().count() > 0) {
        ASSERT_TRUE(messageServer.Send("PUSH news hello%20movie"));
        WaitUntil([&] { return (seen = messageServer.AllLines().find(echo)) != std::string::npos; }, 500);
    }
    ASSERT_NE(seen, std::string::npos) << messageServer.AllLines() << ReadFile(log);

    // A message asking it to unsubscribe: the movie leaves "news" (before it echoes), so a later "news"
    // push reaches nobody while "other" still does.
    ASSERT_TRUE(messageServer.Send("PUSH news please%20unsubscribe"));
    ASSERT_TRUE(WaitUntil([&] {
        return messageServer.AllLines().find("please unsubscribe") != std::string::npos;
    })) << messageServer.AllLines();
    ASSERT_TRUE(messageServer.Send("PUSH news after"));
    ASSERT_TRUE(messageServer.Send("PUSH other last"));
    ASSERT_TRUE(WaitUntil([&] {
        return messageServer.AllLines().find("<message>last</message>") != std::string::npos;
    })) << messageServer.AllLines();
    EXPECT_EQ(messageServer.AllLines().find("<message>after</message>"), std::string::npos);

    // A stop closes the window and the close report clears the running flag.
    std::ofstream(root / "go-stop") << "1";
    EXPECT_TRUE(WaitUntil([&] { return x.FindTitled("Movie") == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return systemtest::LastRunning(ReadFile(log), "mw") == false; }))
        << ReadFile(log);
    std::ofstream(root / "go-exit") << "1";
    EXPECT_EQ(client.WaitExit(), 0);
    EXPECT_TRUE(WaitUntil([&] { return systemtest::EnginePids(client.InstallFolder()).empty(); }));
}

}  // namespace
