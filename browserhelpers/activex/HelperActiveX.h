#pragma once
// CHelperActiveX: the control behind Pontek's scripting interface. It embeds the download manager, checks
// the page's site before every operation, and raises its events on its own thread: the transfers' status
// and progress arrive from worker threads and are posted to the control's window first.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "browserhelpers/activex/Pontek.h"
#include "browserhelpers/common/DownloadManager.h"
#include "platform/MessageWindow.h"

namespace kelo::pontek {

// An event raised on a worker thread, on its way to the control's thread.
constexpr UINT WM_HELPER_EVENT = WM_USER + 102;

// The sinks connected to the events, each called in turn.
class CProxy_IHelperActiveXEvents {
public:
    uint32_t Add(IHelperActiveXEvents* sink);
    bool Remove(uint32_t cookie);
    void Fire_OnStatus(int32_t status, const std::string& id);
    void Fire_OnFinish(int32_t result, const std::string& id);
    void Fire_OnProgress(int32_t progress, const std::string& id);

private:
    template <class Call>
    void Fire(Call call);
    std::map<uint32_t, IHelperActiveXEvents*> m_sinks;
    uint32_t m_nextCookie = 1;
};

class CHelperActiveX final : public IHelperActiveX,
                             public IHelperConnectionPoint,
                             public IObjectWithSite,
                             public IObjectSafety,
                             private IDownloadReports {
public:
    // Creates the control and its window on the calling thread; null when the window cannot be made.
    static CHelperActiveX* Create();

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IHelperActiveX
    HRESULT Download(const char* strURL, const char* strID, const char* strVersion, const char* strUserID,
                     int32_t* pVal) override;
    HRESULT Cancel(const char* strID) override;
    HRESULT GetProgress(const char* strID, int32_t* pVal) override;
    HRESULT Execute(const char* strID, const char* strUserID) override;
    HRESULT GetStatus(const char* strID, int32_t* pVal) override;
    HRESULT Finished(const char* strID, int32_t* pVal) override;
    HRESULT GetClientStatus(int32_t* lStatus) override;
    HRESULT GetUserID(std::string* szUserID) override;
    HRESULT UpdateListTime(const char* strUserID, int64_t ulTime) override;

    // IHelperConnectionPoint
    HRESULT Advise(IHelperActiveXEvents* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;

    // IObjectWithSite
    HRESULT SetSite(IHelperSite* site) override;

    // IObjectSafety
    HRESULT GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) override;
    HRESULT SetInterfaceSafetyOptions(const IID& iid, uint32_t optionSetMask,
                                      uint32_t enabledOptions) override;

    // The number of controls alive in the library.
    static int LiveCount();

private:
    CHelperActiveX();
    ~CHelperActiveX();

    // IDownloadReports
    void OnTaskStatus(int32_t status, const std::string& id) override;
    void OnTaskProgress(int32_t progress, const std::string& id) override;
    void OnTaskFinish(int32_t result, const std::string& id) override;

    bool PageAllowed();

    std::atomic<ULONG> m_references{1};
    MessageWindow m_window;
    CDownloadManager m_manager;
    CProxy_IHelperActiveXEvents m_events;
    IHelperSite* m_site = nullptr;
    uint32_t m_safety = 0;
};

}  // namespace kelo::pontek
