#pragma once
// The management interface's listener: the widget service reports widget, sign-in and shutdown events
// through it. Implemented by the management interface library (Halvex), handed to the client with
// IFenwoServer::SetListener. The order of the operations is the contract across the two libraries.

#include <string>

namespace kelo {

struct WidgetInfo;

class IServerListener {
public:
    // Every widget record was dropped (new widget list, sign-out).
    virtual void OnWidgetsCleared() = 0;
    // reason: 1 removed by the user or replaced by a reinstall, 0 dropped by the synchronisation.
    virtual void OnWidgetRemoved(const std::string& widgetId, int reason) = 0;
    // The record stays owned by the widget service; the listener reads it in place.
    virtual void OnWidgetAdded(WidgetInfo* info) = 0;
    virtual void OnWidgetsSwapped(const std::string& firstId, const std::string& secondId) = 0;
    // what: 0 fields, flags or progress; 1 running or connected state; 2 first picture.
    virtual void OnWidgetChanged(WidgetInfo* info, int what) = 0;
    virtual void Reserved6() = 0;  // never called
    virtual void OnLoginFinished(int result) = 0;
    virtual void OnLoggedOut() = 0;
    // After one or more OnWidgetAdded.
    virtual void OnWidgetsRefreshed() = 0;
    // 1: a second client was started without argument (show yourself); 5: the client finished starting.
    virtual void OnClientEvent(int code) = 0;
    // Shutdown; the listener is cleared right after.
    virtual void OnClientClosing(int code) = 0;
    virtual void Reserved12() = 0;  // never called
    // A message for the user; the answer is the handle that RunPresentedMessage takes.
    virtual int PresentMessage(const char* text, const char* caption, int style) = 0;
    virtual int RunPresentedMessage(int handle) = 0;

protected:
    ~IServerListener() = default;  // never deleted through this interface
};

}  // namespace kelo
