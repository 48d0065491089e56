#pragma once
// The widget service as the management interface drives it (IServerFactory::GetServer). The order of the
// operations is the contract across libraries. Texts returned as const char* stay valid until the session
// record changes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace kelo {

class IServerListener;
struct ManagerPosition;      // placement type, x, y (the widget lists)
struct WidgetRequestResult;  // one widget manager request's outcome

struct WidgetStartPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// (widget id, name) pairs, most recent first.
using RecentWidgetList = std::vector<std::pair<std::string, std::string>>;

class IFenwoServer {
public:
    virtual void SetListener(IServerListener* listener) = 0;
    virtual void StartWidget(std::string widgetId, int32_t startCode, const WidgetStartPoint* position) = 0;
    virtual void ReservedOperation(int32_t first, int32_t second) = 0;
    virtual void RemoveWidget(const std::string& widgetId) = 0;
    virtual void UpdateWidget(const std::string& widgetId) = 0;
    virtual void UpdateRunningWidget(const std::string& widgetId) = 0;
    virtual int32_t SetAllTopmost(int32_t flag) = 0;
    virtual int32_t StopWidget(const std::string& widgetId) = 0;
    virtual void Login(const std::string& userName, const std::string& password) = 0;
    virtual int32_t Logout() = 0;
    virtual void LocalLogout(int32_t unused) = 0;
    virtual int32_t Exit(int32_t unused) = 0;
    virtual void SwapWidgets(std::string firstId, std::string secondId) = 0;
    virtual void OpenDownloadPage() = 0;
    // The same operation in a second slot.
    virtual void OpenDownloadPageAgain() = 0;
    virtual void OpenHelpPage() = 0;
    // Window-sized wParam/lParam/result: WM_GET_SESSION passes a pointer through lParam.
    virtual LRESULT SendFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
    virtual LRESULT PostFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
    virtual int32_t IsSignedIn() = 0;
    virtual int32_t GetLoginError() = 0;
    virtual const char* GetUserName() = 0;
    virtual const char* GetPassword() = 0;
    virtual const char* GetLoginErrorText() = 0;
    virtual ManagerPosition GetPosition() = 0;
    virtual void SetPosition(ManagerPosition position) = 0;
    virtual const RecentWidgetList* GetRecentWidgets() = 0;
    virtual const char* GetUserId() = 0;
    virtual const char* GetGrantTicket() = 0;
    virtual const char* GetManagerToken() = 0;
    // Null when the session holds no ticket for the service.
    virtual const char* GetServiceTicket(const std::string& serviceName) = 0;
    virtual void SaveCurrentUid() = 0;
    virtual int32_t ClearCurrentUid() = 0;
    virtual void OnLoginEvent(int32_t event, const char* text) = 0;
    virtual void OnDownloadResult(WidgetRequestResult result) = 0;

protected:
    ~IFenwoServer() = default;  // owned by the client's main window
};

}  // namespace kelo
