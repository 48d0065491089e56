/*
 * Finds the client's main window by probing the published windows with a registered message, and
 * sends it command texts as WM_COPYDATA. The functions that build the texts neither escape nor
 * check their values, so the callers have to do so first. Each send searches for the window anew,
 * so a client that was started or closed in between is noticed.
 */
#include "browserhelpers/common/ClientMessaging.h"

#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"
#include "platform/WindowFinder.h"

namespace kelo {
namespace {

constexpr char kClientProbeName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
constexpr UINT kProbeTimeoutMs = 10000;
constexpr ULONG_PTR kHelperCopyDataKind = 2;

const UINT g_clientProbe = RegisterWindowMessage(kClientProbeName);

}  // namespace

UINT ClientProbeMessage() {
    return g_clientProbe;
}

HWND FindClientWindow() {
    HWND found = nullptr;
    EnumWindows([&found](HWND window) {
        LRESULT answer = 0;
        // A window that does not know the message typically answers 0, so the answer has to equal
        // the message's number. Hung windows are given up, and others have ten seconds each.
        if (SendMessageTimeout(window, g_clientProbe, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, kProbeTimeoutMs,
                               &answer) &&
            answer == static_cast<LRESULT>(g_clientProbe)) {
            found = window;
            // Returning false ends the enumeration at the first match.
            return false;
        }
        return true;
    });
    return found;
}

int32_t SendToClient(const std::string& text) {
    HWND client = FindClientWindow();
    if (!client) return 1;
    // Flashing the client's taskbar button has no counterpart: the client has no visible window here.
    std::string bytes = text;
    // The zero byte is counted in cbData: a text of 40 characters is sent as 41 bytes.
    bytes.push_back('\0');
    COPYDATASTRUCT data;
    data.dwData = kHelperCopyDataKind;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = bytes.data();
    // SendMessage returns after the client has answered, so the local buffer lives long enough.
    return static_cast<int32_t>(SendMessage(client, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)));
}

std::string ListFullCommand(const std::string& userId) {
    return "KeloFenwo://|usr=" + userId + "|" + "method=304|";
}

// A null user id leaves the field out, while an empty one is written as "usr=|".
std::string OfferCommand(const std::string& id, const std::string* userId, const std::string& version) {
    std::string text = "KeloFenwo://|id=" + id + "|";
    if (userId) text += "usr=" + *userId + "|";
    return text + "method=303|" + "version=" + version + "|";
}

std::string InstallCommand(const std::string& id, const std::string& userId, const std::string& version,
                           const std::string& file) {
    return "KeloFenwo://|id=" + id + "|" + "usr=" + userId + "|" + "version=" + version + "|file=" + file +
           "|method=301|";
}

std::string StartCommand(const std::string& id, const std::string& userId) {
    std::string text = "KeloFenwo://|id=" + id + "|";
    if (!userId.empty()) text += "usr=" + userId + "|";
    return text + "method=302|";
}

std::string ListTimeCommand(const std::string& userId, int64_t time) {
    return "KeloFenwo://|usr=" + userId + "|method=305|updatetime=" + std::to_string(time) + "|";
}

std::string CancelCommand(const std::string& id) {
    return "KeloFenwo://|id=" + id + "|method=306|";
}

}  // namespace kelo
