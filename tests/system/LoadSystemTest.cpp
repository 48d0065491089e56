// The running client under load for a bounded time: a peer playing the engine sends session requests and
// widget reports over the hub as fast as the wire takes them, while other senders hand the client's window
// SchemeCommands by WM_COPYDATA as fast as it answers. Nothing may be lost (every request answered, every
// report heard by the management interface, every command answered as it should be) and the client's
// memory must stay flat.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "protocol/FenwoCommand.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestTime.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::Count;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = 20s;
// What a run must have sent of each kind: a loaded machine gets through fewer in the run's time, and goes on
// until it has them, as long as the test's time leaves this much for the end.
constexpr long kLeastSent = 1000;
constexpr auto kTimeForTheEnd = 60s;
constexpr int kSenders = 4;
constexpr char kEngineText[] = "load-engine-identity";
const std::string kSessionRequest = "<fenwo cmd='auth' type='get' id='1223'></fenwo>";
const char* const kWidgets[] = {"w1", "w2", "w3"};

// Resident memory of a process in kB, 0 when it is gone.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The answer of the client's window to a SchemeCommand, or -2 when none came.
long long Send(kelo::HWND window, const std::string& text) {
    return systemtest::SendSchemeCommand(window, text).value_or(-2);
}

TEST(LoadSystemTest, TheClientLosesNothingAndStaysFlatUnderFullLoad) {
    ClientProcess client("load");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    ASSERT_TRUE(client.Start());
    std::optional<int> port = client.WaitListeningPort();
    ASSERT_TRUE(port);
    client.UseClientRuntimeFolder();
    kelo::HWND window = nullptr;
    ASSERT_TRUE([&] {
        for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if ((window = kelo::FindWindow("KeloFenwoClassWindow", nullptr))) return true;
        return false;
    }());

    // Three widgets installed as a browser helper installs them, so that the engine's reports name them.
    setenv("KELO_SETTINGS", (client.Root() / "settings.conf").c_str(), 1);
    kelo::Settings::Reload();
    for (const char* id : kWidgets) {
        const fs::path package = client.InstallFolder() / "widgets" / (std::string(id) + ".fenwo");
        ASSERT_TRUE(testpackage::WritePackage(package.string(),
                                              std::string("ID='") + id + "' Version='1.1' type='swf'",
                                              (client.Root() / "src").string()));
        ASSERT_EQ(Send(window, std::string("KeloFenwo://|method=301|id=") + id +
                                   "|usr=|version=1.1|file=" + package.string() + "|"),
                  1);
    }

    HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(*port) && engine.Authenticate(0x2001, kEngineText));
    const fs::path log = client.Root() / "halvex.log";
    const size_t reportsBefore = Count(ReadFile(log), "OnWidgetChanged 1 0 id=");

    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, reports{0}, answers{0}, wrongAnswers{0}, commands{0}, badCommands{0};
    // The engine: a session request, a start result and a close report, again and again.
    std::thread engineSender([&] {
        for (long i = 0; !stop; ++i) {
            const std::string id = kWidgets[i % std::size(kWidgets)];
            if (!engine.SendPlain(100, kSessionRequest)) return;
            ++requests;
            if (!engine.SendPlain(100,
                                  i % 2 ? kelo::WriteWidgetClosed(id) : kelo::WriteStartResult(id, true)))
                return;
            ++reports;
        }
    });
    // What the client answers the engine, read as it comes.
    std::thread engineReader([&] {
        for (;;) {
            auto message = engine.ReceiveType(100, 1s);
            if (!message) {
                if (stop && answers >= requests) return;
                if (engine.Closed()) return;
                continue;
            }
            if (message->body == "<fenwo cmd='auth' type='set' id=''/>")
                ++answers;
            else
                ++wrongAnswers;
        }
    });
    // Other processes' SchemeCommands: the check of an installed widget at its version, and of one the
    // client does not have.
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (long i = 0; !stop; ++i) {
                const bool known = (i + s) % 2 == 0;
                const long long answer = Send(window, known ? "KeloFenwo://|method=303|id=w1|version=1.1|"
                                                            : "KeloFenwo://|method=303|id=zz|version=1.0|");
                ++commands;
                if (answer != (known ? -1 : 1)) ++badCommands;
            }
        });
    }

    // The client's memory, sampled through the run.
    std::vector<long> resident;
    const auto started = Clock::now();
    const auto end = started + kRun;
    auto goOn = [&] {
        if (Clock::now() < end) return true;
        return (requests <= kLeastSent || commands <= kLeastSent) &&
               kelo::test::TestTimeLeft() > kTimeForTheEnd;
    };
    while (goOn() && client.Running()) {
        std::this_thread::sleep_for(500ms);
        resident.push_back(ResidentKb(client.Pid()));
    }
    stop = true;
    engineSender.join();
    for (std::thread& sender : senders) sender.join();
    // Everything sent is heard before the time-out, or it was lost.
    const auto sentFor = Clock::now() - started;
    while (kelo::test::TestTimeLeft().count() > 0 &&
           (answers < requests || Count(ReadFile(log), "OnWidgetChanged 1 0 id=") - reportsBefore <
                                      static_cast<size_t>(reports.load())))
        std::this_thread::sleep_for(50ms);
    engineReader.join();
    const long heard = static_cast<long>(Count(ReadFile(log), "OnWidgetChanged 1 0 id=") - reportsBefore);
    // Once all is heard, what a backlog took is given back: what the client holds then is what it kept.
    const long settled = ResidentKb(client.Pid());

    ASSERT_GE(resident.size(), 8u);
    const size_t quarter = resident.size() / 4;
    const long early = *std::max_element(resident.begin(), resident.begin() + static_cast<long>(quarter) + 1);
    const long late = *std::max_element(resident.end() - static_cast<long>(quarter) - 1, resident.end());
    const double seconds = std::chrono::duration<double>(sentFor).count();
    std::printf(
        "load test: %ld session requests, %ld answered (%ld wrong); %ld widget reports, %ld heard; %ld "
        "SchemeCommands from %d senders, %ld answered wrongly or not at all; %.0f messages/s in all; client "
        "memory %ld kB after the first quarter, %ld kB at the end, %ld kB once all was heard: %ld lost "
        "messages\n",
        requests.load(), answers.load(), wrongAnswers.load(), reports.load(), heard, commands.load(),
        kSenders, badCommands.load(), (requests + reports + commands) / seconds, early, late, settled,
        (requests - answers) + (reports - heard) + badCommands);
    EXPECT_TRUE(client.Running());
    EXPECT_EQ(answers.load(), requests.load());
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(heard, reports.load());
    EXPECT_EQ(badCommands.load(), 0);
    EXPECT_GT(requests.load(), kLeastSent);
    EXPECT_GT(commands.load(), kLeastSent);
#if !KELO_UNDER_ASAN
    // Flat: what the client holds after its first quarter grows by no more than a few megabytes. (Under
    // ASan freed memory waits in its quarantine, so there the figures are only printed.)
    EXPECT_LE(late, early + std::max(8192L, early / 10)) << "from " << early << " kB to " << late << " kB";
#endif
    ASSERT_TRUE(kelo::PostMessage(window, kelo::WM_CLOSE, 0, 0));
    EXPECT_EQ(client.WaitExit(), 0);
    unsetenv("KELO_SETTINGS");
}

}  // namespace
