// The whole update road with real processes on an X server of the test's own: the client asks the
// web-service peer for the current build, its update library fetches the description from the update-host
// peer, downloads and verifies the package and prompts; the test answers the prompt as a user would (the
// Return key on its OK button); the library starts Zentor, which closes the client through its window and
// runs the installer, which records its arguments, completes the setup and starts the client again. A
// forged package before it is downloaded and refused: nothing runs. The updater and the installer hold
// nothing of the client's or of each other's (but the installer's own package): no descriptor kept open
// across exec, no socket another process holds.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/ProcessList.h"
#include "tests/peers/UpdateHostPeer.h"
#include "tests/peers/WebServiceProcess.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XServer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "update/library/UpdateProducts.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using kelo::test::OpenAcrossExec;
using kelo::test::PumpUntil;
using kelo::test::ReadFile;
using kelo::test::SocketsHeldByOthers;
using kelo::test::WriteFile;
using kelo::test::XServer;
using systemtest::ClientProcess;
using systemtest::Count;
using systemtest::WaitUntil;

namespace {

namespace fs = std::filesystem;

const char* kPromptTitle = "KeloFenwo在线升级";
const char* kPackagePath = "/download/Fenwo2/KeloFenwoSetup.run";

// A viewable top-level window whose UTF-8 title (_NET_WM_NAME) is the text, or 0.
Window FindUtf8Titled(Display* display, const std::string& title) {
    XSync(display, False);
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], name, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &value) == Success &&
            value) {
            XWindowAttributes attributes{};
            if (title == reinterpret_cast<char*>(value) &&
                XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            XFree(value);
        }
    }
    if (children) XFree(children);
    return found;
}

// Presses a key in a window the way a user at the keyboard does: focus, then the key through XTest.
bool PressKey(Display* display, Window window, KeySym key) {
    static void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (!xtst) return false;
    auto fake =
        reinterpret_cast<int (*)(Display*, unsigned, int, unsigned long)>(dlsym(xtst, "XTestFakeKeyEvent"));
    if (!fake) return false;
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    KeyCode code = XKeysymToKeycode(display, key);
    fake(display, code, True, 0);
    fake(display, code, False, 0);
    XSync(display, False);
    return true;
}

// An installer: it records its arguments, completes the setup through the updater and starts the client
// again, as a real one does once it has replaced the program files. With a held folder it first writes its
// process id there and waits for the file "go" in it.
std::string Installer(const fs::path& log, const fs::path& held = {}) {
    const std::string hold = held.empty() ? ""
                                          : "echo $$ > \"" + (held / "pid").string() +
                                                "\"\n"
                                                "while [ ! -e \"" +
                                                (held / "go").string() + "\" ]; do sleep 0.05; done\n";
    return "#!/bin/sh\n" + hold + "printf '%s\\n' \"$@\" > \"" + log.string() +
           "\"\n"
           "folder=\n"
           "for a in \"$@\"; do case \"$a\" in fullpath=*) folder=\"${a#fullpath=}\";; esac; done\n"
           "\"$folder/Zentor\" finish 4\n"
           "\"$folder/KeloFenwo\" </dev/null >/dev/null 2>&1 &\n";
}

class UpdateRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_client = std::make_unique<ClientProcess>("update-road");
        ASSERT_TRUE(m_client->Install({"libKeloPlatform.so", "libKeloDialogs.so", "libHalvex.so",
                                       "libVorra.so", "libTamsun.so", "Zentor"}));
        m_root = m_client->Root();
        fs::create_directories(m_root / "web");
        WriteFile((m_root / "web" / "state.json").string(), R"({"agentversion": 361})");
        m_web = std::make_unique<peertest::WebServiceProcess>(
            std::vector<std::string>{"--port", "0", "--state", (m_root / "web").string()}, 1);
        ASSERT_GT(m_web->Port(0), 0);
        m_host = std::make_unique<updatetest::UpdateHost>(m_root / "host");
        ASSERT_TRUE(m_host->ok());
        m_publicKey = updatetest::MakeSigningKey((m_root / "key.pem").string());
        ASSERT_FALSE(updatetest::MakeSigningKey((m_root / "forger.pem").string()).empty());
        m_client->SetSetting("HubPort", "0");
        m_client->SetSetting("WebServiceSite", "127.0.0.1:" + std::to_string(m_web->Port(0)));
        m_client->SetSetting("UpdateHost", m_host->Host());
        m_client->SetSetting("UpdatePublicKey", m_publicKey);
        m_client->SetErrorFile(m_root / "client.err");
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        m_work = kelo::tamsun::UpdateWorkFolder(4, m_client->InstallFolder().string());
        unsetenv("XDG_DATA_HOME");
    }

    void TearDown() override {
        // An installer still waiting for the test, and the restarted client (by its program path): neither
        // is our child.
        if (m_heldInstaller > 0) kill(m_heldInstaller, SIGKILL);
        for (pid_t pid : kelo::FindProcessesByPath((m_client->InstallFolder() / "KeloFenwo").string()))
            kill(pid, SIGKILL);
    }

    // Publishes version 6.11 (build 361) with the package signed by the key file.
    void Publish(const std::string& package, const std::string& keyFile) {
        m_host->PutFile(kPackagePath, package);
        m_host->SetDescription(R"({"key": ")" + (m_root / keyFile).string() + R"(", "fields": {
            "update_code": "361", "module": "4", "type": "2", "main_ver": "6.11", "patch_ver": "0",
            "update_status": "0", "mainfile": ")" +
                               m_host->Url(kPackagePath) + R"(",
            "patchfile": ")" + m_host->Url("/download/Fenwo2/none.run") +
                               R"(",
            "localfile": "KeloFenwoSetup.run", "down_retry": "0"}})");
    }

    bool PackageAnswered(size_t times) {
        return Count(m_host->RequestLog(), "GET /download/Fenwo2/KeloFenwoSetup.run range=- status=200") >=
               times;
    }

    std::unique_ptr<ClientProcess> m_client;
    fs::path m_root;
    std::unique_ptr<peertest::WebServiceProcess> m_web;
    std::unique_ptr<updatetest::UpdateHost> m_host;
    std::string m_publicKey;
    std::string m_work;
    pid_t m_heldInstaller = 0;
    XServer m_x;
};

TEST_F(UpdateRoadTest, AForgedPackageIsRefusedAndTheGenuineOneIsInstalledThroughTheUpdater) {
    ASSERT_TRUE(m_x.Start(false)) << m_x.Problem();
    Display* display = m_x.Connection();

    // A forged package: its digest in the description matches it, but the publisher did not sign it.
    Publish("#!/bin/sh\ntouch \"" + (m_root / "forged-ran").string() + "\"\n", "forger.pem");
    ASSERT_TRUE(m_client->Start());
    ASSERT_TRUE(WaitUntil([&] { return PackageAnswered(1) && !fs::exists(m_work + "Update.bk"); }))
        << m_host->RequestLog() << ReadFile((m_root / "client.err").string());
    EXPECT_FALSE(fs::exists(m_work + "KeloFenwoSetup.run"));
    EXPECT_EQ(FindUtf8Titled(display, kPromptTitle), 0u);
    EXPECT_TRUE(m_client->Running());
    kill(m_client->Pid(), SIGTERM);
    ASSERT_EQ(m_client->WaitExit(), 0);
    EXPECT_FALSE(fs::exists(m_root / "forged-ran"));

    // The genuine package; its installer waits until the test has looked at it.
    const fs::path installerLog = m_root / "installer.log";
    const fs::path held = m_root / "installer";
    fs::create_directories(held);
    Publish(Installer(installerLog, held), "key.pem");
    ASSERT_TRUE(m_client->Start());
    const pid_t first = m_client->Pid();

    // A window of this process with the client's class and title, which the updater closes too: while the
    // updater waits for its answer, the test looks at the updater's descriptors.
    m_client->UseClientRuntimeFolder();
    kelo::MessageWindow lookout;
    std::vector<std::string> zentorOpen, zentorShared;
    pid_t zentor = 0;
    lookout.OnMessage(systemtest::kUpdaterClose, [&](kelo::WPARAM, kelo::LPARAM) -> kelo::LRESULT {
        const auto found = kelo::FindProcessesByPath((m_client->InstallFolder() / "Zentor").string());
        if (found.size() == 1) {
            zentor = found.front();
            zentorOpen = OpenAcrossExec(zentor);
            zentorShared = SocketsHeldByOthers(zentor);
        }
        return 0;
    });
    lookout.AllowRemoteMessage(systemtest::kUpdaterClose);
    ASSERT_TRUE(lookout.Create("KeloFenwoClassWindow", "KeloFenwo", true));

    Window prompt = 0;
    ASSERT_TRUE(WaitUntil([&] { return (prompt = FindUtf8Titled(display, kPromptTitle)) != 0; }))
        << m_host->RequestLog() << ReadFile((m_root / "client.err").string());
    EXPECT_TRUE(fs::exists(m_work + "KeloFenwoSetup.run"));
    // "立即升级" is chosen at first: the OK button, which has the focus, installs now. A key that comes
    // before the dialog takes input is pressed again. The waits serve the window above from now on.
    const auto deadline = kelo::test::TestDeadline();
    while ((prompt = FindUtf8Titled(display, kPromptTitle)) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(PressKey(display, prompt, XK_Return)) << "no XTest";
        PumpUntil([&] { return FindUtf8Titled(display, kPromptTitle) == 0; }, 1000);
    }
    ASSERT_EQ(FindUtf8Titled(display, kPromptTitle), 0u);

    // The updater: nothing of the client's, no socket of another process's (the one to this window has
    // its own end here).
    ASSERT_TRUE(PumpUntil([&] { return zentor != 0; })) << "the updater never closed the test's window";
    lookout.Destroy();
    EXPECT_EQ(zentorOpen, std::vector<std::string>{});
    EXPECT_EQ(zentorShared, std::vector<std::string>{});

    // Zentor closes the client through its window: a clean exit.
    EXPECT_EQ(m_client->WaitExit(), 0);

    // The installer, started by the updater: nothing but its package (descriptor 3), no socket at all.
    pid_t installer = 0;
    ASSERT_TRUE(WaitUntil([&] {
        return (m_heldInstaller = installer = std::atoi(ReadFile((held / "pid").string()).c_str())) > 0;
    })) << ReadFile((m_root / "client.err").string());
    EXPECT_EQ(OpenAcrossExec(installer, {3}), std::vector<std::string>{});
    EXPECT_EQ(kelo::test::SocketInodes(installer), std::vector<std::string>{});
    for (const kelo::test::ProcessDescriptor& descriptor : kelo::test::Descriptors(installer)) {
        if (descriptor.number != 3) continue;
        EXPECT_TRUE(fs::equivalent(descriptor.target, m_work + "KeloFenwoSetup.run")) << descriptor.target;
    }
    WriteFile((held / "go").string(), "");
    m_heldInstaller = 0;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(installerLog); }))
        << ReadFile((m_root / "client.err").string());
    EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(installerLog.string()) == "fullpath=" + m_client->InstallFolder().string() + "\n";
    })) << ReadFile(installerLog.string());
    // The installer completed the setup and started the client again.
    pid_t restarted = 0;
    ASSERT_TRUE(WaitUntil([&] {
        for (pid_t pid : kelo::FindProcessesByPath((m_client->InstallFolder() / "KeloFenwo").string()))
            if (pid != first) restarted = pid;
        return restarted != 0;
    }));
    EXPECT_TRUE(WaitUntil([&] {
        std::string local = ReadFile(m_work + "Update.xml");
        return local.find("<update_status>0</update_status>") != std::string::npos &&
               local == ReadFile(m_work + "Update.bk");
    })) << ReadFile(m_work + "Update.xml");
    // The restarted client asks for the build again and finds the update installed.
    EXPECT_TRUE(WaitUntil([&] {
        return Count(ReadFile((m_root / "web" / "requests.log").string()), "cmd=agentversion") == 3;
    })) << ReadFile((m_root / "web" / "requests.log").string());
    EXPECT_FALSE(fs::exists(m_root / "forged-ran"));
    kill(restarted, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return kill(restarted, 0) != 0; }));
}

TEST_F(UpdateRoadTest, AWebServiceThatDoesNotAnswerHoldsNeitherTheHubNorTheShutdown) {
    m_client->SetSetting("WebServiceSite", "127.0.0.1:" + std::to_string(m_web->Port(0)) + "/_/hang");
    ASSERT_TRUE(m_client->Start());
    EXPECT_TRUE(m_client->WaitListeningPort());
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile((m_root / "web" / "requests.log").string()).find("cmd=agentversion") !=
               std::string::npos;
    }));
    auto before = std::chrono::steady_clock::now();
    kill(m_client->Pid(), SIGTERM);
    EXPECT_EQ(m_client->WaitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
