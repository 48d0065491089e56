#pragma once
// What the system tests share beside ClientProcess: bounded waits, counting in logs, the client's window
// found as a browser helper finds it, and a signed-in setting: the sign-in peers' state for the user alice
// with her widget list, and the client's settings and management-interface script that use them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"
#include "platform/WindowFinder.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTime.h"
#include "tests/system/ClientProcess.h"

namespace systemtest {

// Whether done() comes to hold; it is asked every 20 ms. Without a limit it may take the test's own time
// (kelo::test::TestDeadline): a program starting on a busy machine is slow, not broken. A limit is for a
// condition that may rightly never hold.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::milliseconds> limit = {}) {
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : kelo::test::TestDeadline();
    for (;; std::this_thread::sleep_for(20ms)) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (done()) return true;
    if (!limit) kelo::test::ReportWaitRanOut("WaitUntil");
    return false;
}

// Whether the file comes to hold the text (within the limit, when one is given).
inline bool WaitForText(const std::filesystem::path& file, const std::string& text,
                        std::optional<std::chrono::milliseconds> limit = {}) {
    return WaitUntil([&] { return kelo::test::ReadFile(file).find(text) != std::string::npos; }, limit);
}

// How often part stands in text, not overlapping.
inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The registered message a browser helper finds the client's window with, and the message the updater
// closes the client with.
constexpr char kClientProbeName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
constexpr kelo::UINT kUpdaterClose = 0x7F0;

// A SchemeCommand sent as the browser helpers send it: the text with its terminating zero byte, of kind
// 2 unless told otherwise. The window's answer, or none when it gave none within the limit.
inline std::optional<kelo::LRESULT> SendSchemeCommand(kelo::HWND window, const std::string& text,
                                                      std::chrono::milliseconds limit = 30s,
                                                      kelo::ULONG_PTR kind = 2) {
    std::string bytes = text;
    bytes.push_back('\0');
    kelo::COPYDATASTRUCT data{kind, static_cast<kelo::DWORD>(bytes.size()), bytes.data()};
    kelo::LRESULT answer = 0;
    if (!kelo::SendMessageTimeout(window, kelo::WM_COPYDATA, 0, reinterpret_cast<kelo::LPARAM>(&data),
                                  kelo::SMTO_BLOCK, static_cast<kelo::UINT>(limit.count()), &answer))
        return std::nullopt;
    return answer;
}

// The client's window as a helper finds it: the published window that answers the probe message with the
// message's own number. Null when none does within 10 s.
inline kelo::HWND FindClientWindow(ClientProcess& client) {
    client.UseClientRuntimeFolder();
    const kelo::UINT probe = kelo::RegisterWindowMessage(kClientProbeName);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         client.Running() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        kelo::HWND found = nullptr;
        kelo::EnumWindows([&](kelo::HWND window) {
            kelo::LRESULT answer = 0;
            if (kelo::SendMessageTimeout(window, probe, 0, 0, kelo::SMTO_BLOCK | kelo::SMTO_ABORTIFHUNG,
                                         10000, &answer) &&
                answer == static_cast<kelo::LRESULT>(probe)) {
                found = window;
                return false;
            }
            return true;
        });
        if (found) return found;
    }
    return nullptr;
}

// One entry of a user's widget list in the web-service peer's state.
inline std::string ListedWidget(const std::string& id, const std::string& version, const std::string& type) {
    return R"({"wid": ")" + id + R"(", "version": ")" + version +
           R"(", "detail": "", "public_date": "", "thumbimage": "", "patch": "", "type": ")" + type +
           R"(", "context": ""})";
}

// The peer's state for alice (uid 1001, password "secret") with her listed widgets (ListedWidget); more:
// further members of the state, as JSON text.
inline void WriteAliceState(const std::filesystem::path& peerFolder, const std::vector<std::string>& widgets,
                            const std::string& more = "") {
    std::string list;
    for (const std::string& widget : widgets) list += (list.empty() ? "" : ", ") + widget;
    std::filesystem::create_directories(peerFolder);
    std::ofstream(peerFolder / "state.json")
        << R"({"accounts": {"alice": {"uid": "1001", "password": "secret"}}, "tickets": {}, )"
        << R"("widgets": {"1001": [)" << list << "]}" << (more.empty() ? "" : ", " + more) << "}";
}

// The client's settings that send its sign-in to the peers: the hub on a free port, the test CA, both
// services and a short delay before the list is asked for.
inline void UseSignInPeers(ClientProcess& client, const signintest::SignInPeers& peers,
                           const std::filesystem::path& caFolder) {
    client.SetSetting("HubPort", "0");
    client.SetSetting("HttpCaFile", (caFolder / "ca.pem").string());
    client.SetSetting("SsoService", peers.Sso());
    client.SetSetting("WebServiceSite", peers.Site());
    client.SetSetting("SignInListDelayMs", "50");
}

// Starts the client with a script for the stand-in management interface, written to path.
inline bool StartWithScript(ClientProcess& client, const std::filesystem::path& path,
                            const std::string& script) {
    std::ofstream(path) << script;
    client.SetEnvironment("KELO_HALVEX_SCRIPT", path.string());
    return client.Start();
}

}  // namespace systemtest
