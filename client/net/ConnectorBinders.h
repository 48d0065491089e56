#pragma once
// The client's binders of the two connector libraries: CMsgClient for Quenta (the message server) and
// CGalvoClient for Galvo (desktop programs bound to application widgets). Each loads its library from
// the program's own folder, creates the library's object with itself as the callback, forwards the
// widget service's calls, and turns every callback into a record posted to the main window, whose
// handler hands it to the widget service; the layer frees the record afterwards.
//
// Threads: CMsgClient is used on the user-interface thread, which also runs Quenta's callbacks.
// CGalvoClient is used on the user-interface thread; Galvo calls back on its reactor thread (and on the
// caller's thread from RemoveAppWidget): the callbacks read only the window and message, and post.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "include/IGalvo.h"
#include "include/IQuenta.h"
#include "platform/DynamicLibrary.h"
#include "platform/WinTypes.h"

namespace kelo {

// Posted with WM_QUENTA_EVENT; wParam 0 sign-in result, 1 pushed message, 2 result of a sent message,
// 3 a notice (never sent by Quenta).
struct QuentaEventRecord {
    std::string user;
    std::string messageType;
    std::string to;
    std::string message;
    std::string notifyText;
    int32_t result = 0;
    int32_t notifyCode = 0;
};

// Posted with WM_GALVO_EVENT; wParam 0 connected, 1 disconnected, 2 icon changed, 3 data for the widget.
struct GalvoEventRecord {
    std::string widgetId;
    std::string iconFile;
    std::string appData;
};

enum : WPARAM {
    kQuentaEventLogin = 0,
    kQuentaEventDownMsg = 1,
    kQuentaEventUpMsgResult = 2,
    kQuentaEventNotify = 3,
};
enum : WPARAM {
    kGalvoEventConnected = 0,
    kGalvoEventDisconnected = 1,
    kGalvoEventIcon = 2,
    kGalvoEventData = 3,
};

// The settings of the connectors, with their defaults.
std::string MessageServerHost();  // MessageServerHost, "127.0.0.1"
int MessageServerPort();          // MessageServerPort, 3500
int GalvoPort();                  // GalvoPort, 12000

class CMsgClient : public IQuentaCallback {
public:
    // Loads libQuenta.so from the program's folder (absent: every operation answers false).
    CMsgClient();
    virtual ~CMsgClient();
    CMsgClient(const CMsgClient&) = delete;
    CMsgClient& operator=(const CMsgClient&) = delete;

    void OnLogin(const std::string& user, int32_t* result) override;
    void OnDownMsg(const std::string& messageType, const std::string& message) override;
    void OnUpMsgResult(const std::string& to, const std::string& message, int32_t result) override;
    void OnNotify(int32_t code, const std::string& text) override;

    bool Create(HWND window, UINT message);
    bool Connect();
    bool LoginST(const std::string& serviceTicket, const std::string& userId);
    void SetLoggedIn(bool loggedIn) { m_loggedIn = loggedIn; }
    bool IsLoggedIn() const { return m_loggedIn; }
    bool SendMsg(const std::string& to, const std::string& message);
    bool Logout();
    bool Stop();
    bool ReleaseProxy();
    void Destroy();

private:
    void Post(WPARAM event, std::unique_ptr<QuentaEventRecord> record);

    IQuenta* m_object = nullptr;
    HWND m_window = nullptr;
    UINT m_message = 0;
    bool m_loggedIn = false;
    bool m_connected = false;
    std::unique_ptr<DynamicLibrary> m_library;
};

class CGalvoClient : public IGalvoCallback {
public:
    // Loads libGalvo.so from the program's folder (absent: every operation answers false).
    CGalvoClient();
    virtual ~CGalvoClient();
    CGalvoClient(const CGalvoClient&) = delete;
    CGalvoClient& operator=(const CGalvoClient&) = delete;

    void OnAppWidgetConnected(const std::string& widgetId) override;
    void OnAppWidgetDisconnected(const std::string& widgetId) override;
    void OnUpdateWidgetIcon(const std::string& widgetId, const std::string& iconFile) override;
    void OnAppDataToAppWidget(const std::string& widgetId, const std::string& data) override;

    bool ShowAppMainUI(const std::string& widgetId);
    bool Create(HWND window, UINT message);
    bool Open();
    bool SetUserInfo(const std::string& userName, const std::string& userId);
    bool AddAppWidget(const std::string& widgetId, const std::string& appType, const std::string& appVersion);
    bool RemoveAppWidget(const std::string& widgetId);
    bool NotifyCloseAppWidget(const std::string& widgetId);
    void Destroy();

private:
    void Post(WPARAM event, std::unique_ptr<GalvoEventRecord> record);

    IGalvo* m_object = nullptr;
    std::atomic<HWND> m_window{nullptr};
    std::atomic<UINT> m_message{0};
    std::unique_ptr<DynamicLibrary> m_library;
};

}  // namespace kelo
