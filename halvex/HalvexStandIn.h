#pragma once
// The stand-in management interface: what the client's "Connect" reaches. It records every listener
// event as one line in the file named by $KELO_HALVEX_LOG and runs the script named by $KELO_HALVEX_SCRIPT
// on a timer of its own window. $KELO_HALVEX_CONNECT_RESULT sets Connect's answer (default 1).
// Everything runs on the client's user-interface thread, except the events that the client reports from
// its hub worker; the log takes a lock for those.

#include <memory>
#include <mutex>
#include <string>

#include "include/IServerFactory.h"
#include "include/IServerListener.h"
#include "platform/MessageWindow.h"

namespace kelo::halvex {

// Appends one line per call to the log file (when one is named), opened and closed per line so that a
// reader sees every finished line.
class EventLog {
public:
    explicit EventLog(std::string path) : m_path(std::move(path)) {}
    void Write(const std::string& line);

private:
    std::mutex m_lock;
    std::string m_path;
};

class ScriptDriver;

class StandIn final : public IServerListener {
public:
    StandIn(IServerFactory* factory, std::string logPath, std::string scriptPath);
    ~StandIn();

    void Start();
    EventLog& Log() { return m_log; }
    IFenwoServer* Server() const { return m_server; }
    IConfig* Config() const { return m_config; }

    void OnWidgetsCleared() override;
    void OnWidgetRemoved(const std::string& widgetId, int reason) override;
    void OnWidgetAdded(WidgetInfo* info) override;
    void OnWidgetsSwapped(const std::string& firstId, const std::string& secondId) override;
    void OnWidgetChanged(WidgetInfo* info, int what) override;
    void Reserved6() override;
    void OnLoginFinished(int result) override;
    void OnLoggedOut() override;
    void OnWidgetsRefreshed() override;
    void OnClientEvent(int code) override;
    void OnClientClosing(int code) override;
    void Reserved12() override;
    int PresentMessage(const char* text, const char* caption, int style) override;
    int RunPresentedMessage(int handle) override;

private:
    EventLog m_log;
    IServerFactory* m_factory;
    IFenwoServer* m_server = nullptr;
    IConfig* m_config = nullptr;
    std::unique_ptr<ScriptDriver> m_driver;
    int m_nextMessage = 1;
};

}  // namespace kelo::halvex
