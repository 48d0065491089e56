#pragma once
// The application-widgets server library (libGalvo.so) as its host sees it: the object's interface, the
// host's callback, and the two exports. Operations stand in their fixed slot order.
//
// Threads: the host calls the operations from its own thread; they only look up bindings and queue
// bytes. The callbacks run on the library's reactor thread, and OnAppWidgetDisconnected also on the
// thread that calls RemoveAppWidget. Texts handed to a callback are lent for the call.

#include <cstdint>
#include <string>

namespace kelo {

class IGalvoCallback {
public:
    virtual void OnAppWidgetConnected(const std::string& widgetId) = 0;
    virtual void OnAppWidgetDisconnected(const std::string& widgetId) = 0;
    virtual void OnUpdateWidgetIcon(const std::string& widgetId, const std::string& iconFile) = 0;
    virtual void OnAppDataToAppWidget(const std::string& widgetId, const std::string& data) = 0;

protected:
    ~IGalvoCallback() = default;
};

class IGalvo {
public:
    // Listens on 127.0.0.1 at the port; false when it cannot.
    virtual bool Open(int port) = 0;
    virtual bool Stop() = 0;
    // The signed-in user a desktop program must name: 0, or -1 when the lock cannot be taken.
    virtual int SetUserInfo(const std::string& userName, int64_t userId) = 0;
    virtual bool AddAppWidget(const std::string& widgetId, const std::string& appType,
                              const std::string& appVersion) = 0;
    virtual bool RemoveAppWidget(const std::string& widgetId) = 0;
    // The commands to a bound program; false when no program is bound to the widget.
    virtual bool NotifyCloseAppWidget(const std::string& widgetId) = 0;
    virtual bool SendAppWidgetData(const std::string& widgetId, const std::string& data) = 0;
    virtual bool ShowAppMainUI(const std::string& widgetId) = 0;

protected:
    ~IGalvo() = default;  // given back by ReleaseGalvoObject
};

extern "C" {
// Exported under these plain names. Create: false (nothing made) when *out already holds an object.
typedef bool (*CreateGalvoObjectProc)(IGalvo** out, IGalvoCallback* callback);
// Destroys the object (null accepted); the host calls Stop first. Returns true.
typedef bool (*ReleaseGalvoObjectProc)(void* object);
}

}  // namespace kelo
