#include "halvex/HalvexStandIn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "halvex/HalvexDriver.h"
#include "platform/VersionMarker.h"
#include "protocol/WidgetInfo.h"

KELO_DEFINE_FILE_VERSION(KELO_PROJECT_FILE_VERSION);

namespace kelo::halvex {

void EventLog::Write(const std::string& line) {
    if (m_path.empty()) return;
    std::lock_guard<std::mutex> hold(m_lock);
    // O_APPEND puts each write at the file's current end, so earlier lines survive a second
    // Connect. A line that cannot be opened for or written is dropped without disturbing the
    // caller.
    int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Text and line end go out in one write, so a reader does not normally meet a line without its
    // end.
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

StandIn::StandIn(IServerFactory* factory, std::string logPath, std::string scriptPath)
    : m_log(std::move(logPath)), m_factory(factory) {
    if (!scriptPath.empty())
        m_driver = std::make_unique<ScriptDriver>(*this, ScriptDriver::ReadScript(scriptPath));
}

StandIn::~StandIn() {
    // The driver refers back to this object and goes first, which leaves "Unloaded" as the last
    // line.
    m_driver.reset();
    m_log.Write("Unloaded");
}

void StandIn::Start() {
    m_server = m_factory ? m_factory->GetServer() : nullptr;
    m_config = m_factory ? m_factory->GetConfig() : nullptr;
    m_log.Write(std::string("Connect server=") + (m_server ? "1" : "0") +
                " config=" + (m_config ? "1" : "0"));
    // The "Connect" line is already written here, so an event reported as soon as the listener is
    // set still comes after it.
    if (m_server) m_server->SetListener(this);
    if (m_driver && !m_driver->Start()) m_log.Write("ScriptError window");
}

void StandIn::OnWidgetsCleared() {
    m_log.Write("OnWidgetsCleared");
}

void StandIn::OnWidgetRemoved(const std::string& widgetId, int reason) {
    m_log.Write("OnWidgetRemoved " + widgetId + " " + std::to_string(reason));
}

// The records are read in place by a real management interface; the log needs only that one came.
void StandIn::OnWidgetAdded(WidgetInfo* info) {
    m_log.Write(std::string("OnWidgetAdded ") + (info ? "1" : "0"));
}

void StandIn::OnWidgetsSwapped(const std::string& firstId, const std::string& secondId) {
    m_log.Write("OnWidgetsSwapped " + firstId + " " + secondId);
}

// The id and the flags say which widget changed and whether it now counts as running.
void StandIn::OnWidgetChanged(WidgetInfo* info, int what) {
    std::string line = std::string("OnWidgetChanged ") + (info ? "1" : "0") + " " + std::to_string(what);
    if (info) {
        // With 32-bit flags the longest text is "0xffffffff", ten characters and the terminator.
        // Flags of 0xa give "0xa"; zero gives "0" without a prefix.
        char flags[16];
        std::snprintf(flags, sizeof flags, "%#x", info->flags);
        line += " id=" + info->id + " flags=" + flags;
    }
    m_log.Write(line);
}

void StandIn::Reserved6() {
    m_log.Write("Reserved6");
}

void StandIn::OnLoginFinished(int result) {
    m_log.Write("OnLoginFinished " + std::to_string(result));
}

void StandIn::OnLoggedOut() {
    m_log.Write("OnLoggedOut");
}

void StandIn::OnWidgetsRefreshed() {
    m_log.Write("OnWidgetsRefreshed");
}

void StandIn::OnClientEvent(int code) {
    m_log.Write("OnClientEvent " + std::to_string(code));
}

void StandIn::OnClientClosing(int code) {
    m_log.Write("OnClientClosing " + std::to_string(code));
    // The client frees the library soon after: nothing of ours may stay scheduled on its loop.
    if (m_driver) m_driver->Stop();
    m_server = nullptr;
}

void StandIn::Reserved12() {
    m_log.Write("Reserved12");
}

int StandIn::PresentMessage(const char* text, const char* caption, int style) {
    // A null text or caption is logged as empty, since building a std::string from null is
    // undefined.
    m_log.Write(std::string("PresentMessage ") + (caption ? caption : "") + " | " + (text ? text : "") +
                " | " + std::to_string(style));
    // No box is shown. Handles count up from 1, and RunPresentedMessage gives the same answer for
    // each of them.
    return m_nextMessage++;
}

int StandIn::RunPresentedMessage(int handle) {
    m_log.Write("RunPresentedMessage " + std::to_string(handle));
    return 1;  // the user pressed OK
}

namespace {

std::unique_ptr<StandIn> g_standIn;  // freed when the client unloads the library

std::string Environment(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

}  // namespace

}  // namespace kelo::halvex

extern "C" __attribute__((visibility("default"))) int Connect(kelo::IServerFactory* factory) {
    using namespace kelo::halvex;
    // Connect has C linkage and its caller is another library, so an exception ends here as the
    // answer 0.
    try {
        g_standIn.reset();
        g_standIn = std::make_unique<StandIn>(factory, Environment("KELO_HALVEX_LOG"),
                                              Environment("KELO_HALVEX_SCRIPT"));
        g_standIn->Start();
        std::string result = Environment("KELO_HALVEX_CONNECT_RESULT");
        // atoi turns "-2" into -2 and text that does not start with a number into 0.
        return result.empty() ? 1 : atoi(result.c_str());
    } catch (...) {
        return 0;
    }
}
