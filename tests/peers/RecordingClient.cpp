// A client main window that only records: it answers the ClientProbeMessage like the client and writes
// every WM_COPYDATA it gets to a log file, one line each ("<kind> <text>"), answering each SchemeCommand
// method with a scripted value (0 unless told otherwise).
//
// recording_client --log FILE [--answer METHOD=VALUE]...
// Prints "ready" once its window can be found; ends on WM_CLOSE or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"

using namespace kelo;

namespace {

constexpr char kClientProbeName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";

int MethodOf(const std::string& text) {
    for (size_t at = text.find("method="); at != std::string::npos; at = text.find("method=", at + 1))
        if (at > 0 && (text[at - 1] == '|' || text[at - 1] == '/')) return std::atoi(text.c_str() + at + 7);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string log;
    std::map<int, LRESULT> answers;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--log") == 0) {
            log = argv[i + 1];
        } else if (std::strcmp(argv[i], "--answer") == 0) {
            std::string pair = argv[i + 1];
            size_t equals = pair.find('=');
            if (equals == std::string::npos) return 2;
            answers[std::atoi(pair.c_str())] = std::atol(pair.c_str() + equals + 1);
        } else {
            return 2;
        }
    }
    if (log.empty()) return 2;

    const UINT probe = RegisterWindowMessage(kClientProbeName);
    MessageWindow window;
    window.OnMessage(probe, [probe](WPARAM, LPARAM) { return static_cast<LRESULT>(probe); });
    window.OnMessage(WM_COPYDATA, [&](WPARAM, LPARAM lParam) -> LRESULT {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        std::string bytes(static_cast<const char*>(data->lpData), data->cbData);
        // The text and its terminating zero byte: anything else is recorded as it came.
        if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        std::ofstream(log, std::ios::app | std::ios::binary) << data->dwData << ' ' << bytes << '\n';
        auto answer = answers.find(MethodOf(bytes));
        return answer == answers.end() ? 0 : answer->second;
    });
    window.OnMessage(WM_DESTROY, [](WPARAM, LPARAM) {
        PostQuitMessage(0);
        return LRESULT{0};
    });
    if (!window.Create("KeloFenwoClassWindow", "KeloFenwoMainFrameWindow", true)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return RunMessageLoop();
}
