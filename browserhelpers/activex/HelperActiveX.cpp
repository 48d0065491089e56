/*
 * Connects a page's calls to the download manager and carries the manager's reports back to the
 * page's event sinks. An operation first has the page's address checked, then goes to the manager,
 * whose answer becomes an HRESULT. Status and progress reports are posted as records to the
 * control's window and fired from its message handler, so they arrive only while the owning thread
 * runs its message loop; a finish is fired directly. The reference count governs lifetime: at zero
 * the destructor stops the downloads, then destroys the window.
 */
#include "browserhelpers/activex/HelperActiveX.h"

#include <vector>

#include "browserhelpers/common/SiteCheck.h"

namespace kelo::pontek {
namespace {

// Raised in the constructor and lowered in the destructor, so a control whose window could not be
// made is also counted out again.
std::atomic<int> g_liveControls{0};

// An event from a worker thread: the dispid names it.
struct EventRecord {
    // A status or a progress figure, depending on the dispid sent as the message's WPARAM.
    int32_t value = 0;
    std::string id;
};

// For answers other than kDone, which callers handle first. Only kRefused becomes a failure code;
// S_FALSE still counts as success to a caller that tests the sign.
HRESULT RefusalResult(PageCall call) {
    return call == PageCall::kRefused ? E_INVALIDARG : S_FALSE;
}

}  // namespace

// ---- events ----

uint32_t CProxy_IHelperActiveXEvents::Add(IHelperActiveXEvents* sink) {
    // Cookies rise from 1 and are not reused after a Remove, so an old cookie does not disconnect
    // a later sink.
    uint32_t cookie = m_nextCookie++;
    m_sinks[cookie] = sink;
    return cookie;
}

bool CProxy_IHelperActiveXEvents::Remove(uint32_t cookie) {
    return m_sinks.erase(cookie) > 0;
}

template <class Call>
void CProxy_IHelperActiveXEvents::Fire(Call call) {
    // A handler may connect or disconnect sinks: each sink connected now that is still connected is called.
    std::vector<uint32_t> cookies;
    // Walking the map itself would break if a handler erased the current entry. With sinks 1, 2
    // and 3, if the handler of 1 removes 2 and adds 4, this event reaches 1 and 3 only.
    for (const auto& [cookie, sink] : m_sinks) cookies.push_back(cookie);
    for (uint32_t cookie : cookies) {
        auto it = m_sinks.find(cookie);
        if (it != m_sinks.end()) call(it->second);
    }
}

void CProxy_IHelperActiveXEvents::Fire_OnStatus(int32_t status, const std::string& id) {
    Fire([&](IHelperActiveXEvents* sink) { sink->OnStatus(status, id.c_str()); });
}

void CProxy_IHelperActiveXEvents::Fire_OnFinish(int32_t result, const std::string& id) {
    Fire([&](IHelperActiveXEvents* sink) { sink->OnFinish(result, id.c_str()); });
}

void CProxy_IHelperActiveXEvents::Fire_OnProgress(int32_t progress, const std::string& id) {
    Fire([&](IHelperActiveXEvents* sink) { sink->OnProgress(progress, id.c_str()); });
}

// ---- the control ----

CHelperActiveX* CHelperActiveX::Create() {
    auto* control = new CHelperActiveX();
    // The constructor cannot report a failed window, so it is detected here. Release drops the
    // initial reference, which otherwise passes to the caller, and so deletes the control.
    if (!control->m_window.GetHwnd()) {
        control->Release();
        return nullptr;
    }
    return control;
}

CHelperActiveX::CHelperActiveX() : m_manager(this) {
    ++g_liveControls;
    // Both handlers are registered before the window is created, so no message can reach it
    // without them. They capture this, which is why the window must not outlive the control.
    m_window.OnMessage(WM_DOWNLOAD_COMPLETE, [this](WPARAM, LPARAM lParam) {
        if (lParam) m_manager.OnDownloadComplete(*reinterpret_cast<const DownloadCompletion*>(lParam));
        return LRESULT{0};
    });
    m_window.OnMessage(WM_HELPER_EVENT, [this](WPARAM dispid, LPARAM lParam) {
        const auto* record = reinterpret_cast<const EventRecord*>(lParam);
        if (!record) return LRESULT{0};
        if (dispid == DISPID_OnStatus) m_events.Fire_OnStatus(record->value, record->id);
        if (dispid == DISPID_OnProgress) m_events.Fire_OnProgress(record->value, record->id);
        return LRESULT{0};
    });
    if (m_window.Create("HelperActiveX", "")) m_manager.SetHostWindow(m_window.GetHwnd());
}

CHelperActiveX::~CHelperActiveX() {
    // Stopped first, while the window that reports are posted to still exists.
    m_manager.StopAllDownloads();
    m_window.Destroy();  // events and completions still queued go with it
    --g_liveControls;
}

int CHelperActiveX::LiveCount() {
    return g_liveControls.load();
}

// Each interface is a separate base with its own IUnknown, so the casts select the right
// subobject. IUnknown is always answered through IHelperActiveX, which gives callers one pointer
// to compare for identity. An unknown iid leaves *object null and adds no reference.
HRESULT CHelperActiveX::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IHelperActiveX)
        *object = static_cast<IHelperActiveX*>(this);
    else if (iid == DIID__IHelperActiveXEvents)
        *object = static_cast<IHelperConnectionPoint*>(this);
    else if (iid == IID_IObjectWithSite)
        *object = static_cast<IObjectWithSite*>(this);
    else if (iid == IID_IObjectSafety)
        *object = static_cast<IObjectSafety*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG CHelperActiveX::AddRef() {
    return ++m_references;
}

ULONG CHelperActiveX::Release() {
    // The count is kept in a local because the members are gone after the delete.
    ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

// Without a site, or without an address from it, the answer is no. The address is asked for on
// each call, so a changed page is judged by its new address.
bool CHelperActiveX::PageAllowed() {
    std::string address;
    return m_site && m_site->GetLocationURL(address) && IsAllowedPage(address);
}

HRESULT CHelperActiveX::Download(const char* strURL, const char* strID, const char* strVersion,
                                 const char* strUserID, int32_t* pVal) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    int32_t result = 0;
    PageCall call = m_manager.Download(strURL, strID, strVersion, strUserID, result);
    if (call != PageCall::kDone) return RefusalResult(call);
    if (pVal) *pVal = result;
    // Results 1 and 2 are still written to *pVal but return S_FALSE; result 0, for example,
    // returns S_OK. A call that is not kDone leaves *pVal untouched.
    return result == 1 || result == 2 ? S_FALSE : S_OK;
}

HRESULT CHelperActiveX::Cancel(const char* strID) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    PageCall call = m_manager.Cancel(strID);
    return call == PageCall::kDone ? S_OK : RefusalResult(call);
}

// Returns S_OK even when the manager has no value; *pVal then keeps what the caller put there.
// GetStatus, Finished and GetUserID follow the same rule.
HRESULT CHelperActiveX::GetProgress(const char* strID, int32_t* pVal) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    int32_t value = 0;
    if (m_manager.GetProgress(strID, value) && pVal) *pVal = value;
    return S_OK;
}

HRESULT CHelperActiveX::Execute(const char* strID, const char* strUserID) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    int32_t answer = 0;
    PageCall call = m_manager.Execute(strID, strUserID, answer);
    // The manager's answer is itself the HRESULT, so a negative one reads as a failure.
    return call == PageCall::kDone ? answer : RefusalResult(call);
}

HRESULT CHelperActiveX::GetStatus(const char* strID, int32_t* pVal) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    int32_t value = 0;
    if (m_manager.GetStatus(strID, value) && pVal) *pVal = value;
    return S_OK;
}

HRESULT CHelperActiveX::Finished(const char* strID, int32_t* pVal) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    int32_t value = 0;
    if (m_manager.Finished(strID, value) && pVal) *pVal = value;
    return S_OK;
}

HRESULT CHelperActiveX::GetClientStatus(int32_t* lStatus) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    if (!lStatus) return S_FALSE;
    *lStatus = m_manager.GetClientStatus();
    return S_OK;
}

HRESULT CHelperActiveX::GetUserID(std::string* szUserID) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    std::string user;
    if (m_manager.GetUserID(user) && szUserID) *szUserID = user;
    return S_OK;
}

HRESULT CHelperActiveX::UpdateListTime(const char* strUserID, int64_t ulTime) {
    if (!PageAllowed()) return E_ACCESSDENIED;
    PageCall call = m_manager.UpdateListTime(strUserID, ulTime);
    return call == PageCall::kDone ? S_OK : RefusalResult(call);
}

HRESULT CHelperActiveX::Advise(IHelperActiveXEvents* sink, uint32_t* cookie) {
    // Fire calls the stored pointers without a null test, so a null sink must be stopped here.
    if (!sink || !cookie) return E_POINTER;
    *cookie = m_events.Add(sink);
    return S_OK;
}

HRESULT CHelperActiveX::Unadvise(uint32_t cookie) {
    return m_events.Remove(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT CHelperActiveX::SetSite(IHelperSite* site) {
    // No reference is taken. After a null site PageAllowed refuses, and the operations return
    // E_ACCESSDENIED.
    m_site = site;
    return S_OK;
}

HRESULT CHelperActiveX::GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) {
    if (!supported || !enabled) return E_POINTER;
    if (!(iid == IID_IHelperActiveX || iid == IID_IUnknown)) return E_NOINTERFACE;
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
    *enabled = m_safety;
    return S_OK;
}

HRESULT CHelperActiveX::SetInterfaceSafetyOptions(const IID& iid, uint32_t optionSetMask,
                                                  uint32_t enabledOptions) {
    if (!(iid == IID_IHelperActiveX || iid == IID_IUnknown)) return E_NOINTERFACE;
    // Safe for scripting by untrusted callers only; the option for untrusted data is not offered.
    if (optionSetMask & ~INTERFACESAFE_FOR_UNTRUSTED_CALLER) return E_FAIL;
    // Only bits in the mask change. Mask 1 with enabled 1 sets the option, mask 1 with enabled 0
    // clears it, and mask 0 leaves m_safety as it was.
    m_safety = (m_safety & ~optionSetMask) | (enabledOptions & optionSetMask);
    return S_OK;
}

// May run on a worker thread, so it does not touch the sinks. The record holds its own copy of id,
// since the event is handled after this call has returned.
void CHelperActiveX::OnTaskStatus(int32_t status, const std::string& id) {
    PostMessage(m_window.GetHwnd(), WM_HELPER_EVENT, DISPID_OnStatus,
                std::make_unique<EventRecord>(EventRecord{status, id}));
}

void CHelperActiveX::OnTaskProgress(int32_t progress, const std::string& id) {
    PostMessage(m_window.GetHwnd(), WM_HELPER_EVENT, DISPID_OnProgress,
                std::make_unique<EventRecord>(EventRecord{progress, id}));
}

void CHelperActiveX::OnTaskFinish(int32_t result, const std::string& id) {
    // The sink map has no lock, so this must be called on the control's thread.
    m_events.Fire_OnFinish(result, id);
}

}  // namespace kelo::pontek
