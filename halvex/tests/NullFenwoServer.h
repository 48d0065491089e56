/*
 * Gives every operation of IFenwoServer a body with a fixed answer and no state, so a subclass can
 * be created and called whichever operations it leaves alone. The answers describe a signed-out
 * client with empty texts, no recent widgets and no tickets, while StopWidget, Logout and Exit
 * answer 1. The client/core includes are needed because ManagerPosition and WidgetRequestResult,
 * only declared in IFenwoServer.h, are passed by value here and must be complete.
 */
#pragma once
// A client interface that does nothing and knows nothing: the stand-in's tests and its fuzz target
// override only the calls they look at.
#include <cstdint>
#include <string>

#include "client/core/WidgetListStore.h"
#include "client/core/WidgetRequestResult.h"
#include "include/IFenwoServer.h"

namespace kelo {

// The interface's destructor is protected and not virtual, so objects are held by their own type,
// as the tests do with locals, and not deleted through an IFenwoServer pointer.
class NullFenwoServer : public IFenwoServer {
public:
    void SetListener(IServerListener*) override {}
    void StartWidget(std::string, int32_t, const WidgetStartPoint*) override {}
    void ReservedOperation(int32_t, int32_t) override {}
    void RemoveWidget(const std::string&) override {}
    void UpdateWidget(const std::string&) override {}
    void UpdateRunningWidget(const std::string&) override {}
    int32_t SetAllTopmost(int32_t) override { return 0; }
    int32_t StopWidget(const std::string&) override { return 1; }
    void Login(const std::string&, const std::string&) override {}
    int32_t Logout() override { return 1; }
    void LocalLogout(int32_t) override {}
    int32_t Exit(int32_t) override { return 1; }
    void SwapWidgets(std::string, std::string) override {}
    void OpenDownloadPage() override {}
    void OpenDownloadPageAgain() override {}
    void OpenHelpPage() override {}
    LRESULT SendFrameMessage(UINT, WPARAM, LPARAM) override { return -1; }
    LRESULT PostFrameMessage(UINT, WPARAM, LPARAM) override { return -1; }
    int32_t IsSignedIn() override { return 0; }
    int32_t GetLoginError() override { return 0; }
    // String literals live as long as the program, which meets the interface's promise about
    // returned texts.
    const char* GetUserName() override { return ""; }
    const char* GetPassword() override { return ""; }
    const char* GetLoginErrorText() override { return ""; }
    ManagerPosition GetPosition() override { return {}; }
    void SetPosition(ManagerPosition) override {}
    const RecentWidgetList* GetRecentWidgets() override { return nullptr; }
    const char* GetUserId() override { return ""; }
    const char* GetGrantTicket() override { return ""; }
    const char* GetManagerToken() override { return ""; }
    // Null, unlike the empty texts above: the interface uses it for a service without a ticket.
    const char* GetServiceTicket(const std::string&) override { return nullptr; }
    void SaveCurrentUid() override {}
    int32_t ClearCurrentUid() override { return 0; }
    void OnLoginEvent(int32_t, const char*) override {}
    void OnDownloadResult(WidgetRequestResult) override {}
};

}  // namespace kelo
