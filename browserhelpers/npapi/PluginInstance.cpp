/*
 * Carries a page's scripted calls to the download manager and brings finished transfers back. One
 * module-wide copy of the browser's functions serves memory and origin requests, so NP_Initialize
 * has to come first. An instance creates its peer at the first request and keeps one reference to
 * it; the peer checks its owner and the page's origin before each scripted operation. Completions
 * arrive at the instance's own window and pass through the peer to the manager. On teardown the
 * window goes first, then the transfers, and a peer the page still holds stays behind detached.
 */
#include "browserhelpers/npapi/PluginInstance.h"

#include <cstring>

#include "browserhelpers/common/SiteCheck.h"

namespace kelo::npp {
namespace {

// Zeroed until NP_Initialize. The wrappers below test each pointer, so an earlier call yields null
// or NPERR_GENERIC_ERROR instead of jumping through null.
NPNetscapeFuncs g_browser{};

}  // namespace

void SetBrowserFunctions(const NPNetscapeFuncs& functions) {
    g_browser = functions;
}

void* MemAlloc(uint32_t size) {
    return g_browser.memalloc ? g_browser.memalloc(size) : nullptr;
}

void MemFree(void* pointer) {
    if (g_browser.memfree && pointer) g_browser.memfree(pointer);
}

NPError BrowserGetValue(NPP instance, NPNVariable variable, void* value) {
    return g_browser.getvalue ? g_browser.getvalue(instance, variable, value) : NPERR_GENERIC_ERROR;
}

// ---- class information ----

nsresult nsClassInfoMixin::GetInterfaces(uint32_t*, nsIID***) {
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetHelperForLanguage(uint32_t, nsISupports**) {
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetContractID(char**) {
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetClassDescription(char**) {
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetClassID(nsID**) {
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetImplementationLanguage(uint32_t* language) {
    if (!language) return NS_ERROR_NULL_POINTER;
    *language = LANGUAGE_CPLUSPLUS;
    return NS_OK;
}
nsresult nsClassInfoMixin::GetFlags(uint32_t* flags) {
    if (!flags) return NS_ERROR_NULL_POINTER;
    *flags = DOM_OBJECT | PLUGIN_OBJECT;
    return NS_OK;
}
nsresult nsClassInfoMixin::GetClassIDNoAlloc(nsID*) {
    return NS_ERROR_NOT_IMPLEMENTED;
}

// ---- the peer ----

nsPontek::nsPontek(nsPluginInstance* owner) : m_owner(owner) {
    m_manager.SetDeleteRefusedPackage(true);
}

nsresult nsPontek::QueryInterface(const nsIID& iid, void** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    // Both bases derive from nsISupports separately, so the cast decides which function table the
    // caller gets. A request for nsISupports is answered through nsIPontekPlugin each time, which
    // keeps the object's identity pointer the same.
    if (iid.Equals(NS_IPONTEKPLUGIN_IID) || iid.Equals(NS_ISUPPORTS_IID)) {
        *result = static_cast<nsIPontekPlugin*>(this);
    } else if (iid.Equals(NS_ICLASSINFO_IID)) {
        *result = static_cast<nsIClassInfo*>(this);
    } else {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    AddRef();
    return NS_OK;
}

uint32_t nsPontek::AddRef() {
    return ++m_references;
}

uint32_t nsPontek::Release() {
    uint32_t left = --m_references;
    // The count is returned from a local because m_references is gone after the delete.
    if (left == 0) delete this;
    return left;
}

nsresult nsPontek::Admit() {
    // A detached peer has no instance to ask and no window for completions.
    if (!m_owner) return NS_ERROR_NOT_AVAILABLE;
    // The origin is fetched anew for each call, so a peer taken on an allowed page stops answering
    // once the browser reports another site. An origin that cannot be had counts as not allowed.
    std::string origin;
    if (!m_owner->GetPageOrigin(origin) || !IsAllowedPage(origin)) return NS_ERROR_FAILURE;
    return NS_OK;
}

nsresult nsPontek::Finished(const char* id, int32_t* result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    int32_t value = 0;
    // When the manager has no answer for the id, the caller's variable keeps its value and the
    // call is still NS_OK. GetProgress and GetStatus work the same way.
    if (m_manager.Finished(id, value) && result) *result = value;
    return NS_OK;
}

nsresult nsPontek::Download(const char* url, const char* id, const char* version, const char* userId,
                            int32_t* result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    if (!id) return NS_ERROR_FAILURE;
    int32_t value = 0;
    // NS_OK only says that the call was carried out; the outcome is in value, for example 2 when
    // there is no install folder.
    if (m_manager.Download(url, id, version, userId, value) != PageCall::kDone) return NS_ERROR_ILLEGAL_VALUE;
    if (result) *result = value;
    return NS_OK;
}

nsresult nsPontek::GetProgress(const char* id, int32_t* result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    int32_t value = 0;
    if (m_manager.GetProgress(id, value) && result) *result = value;
    return NS_OK;
}

nsresult nsPontek::Execute(const char* id, const char* userId) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    if (!id) return NS_ERROR_NULL_POINTER;
    int32_t answer = 0;
    if (m_manager.Execute(id, userId, answer) != PageCall::kDone) return NS_ERROR_ILLEGAL_VALUE;
    // The answer itself becomes the return value, so an answer of 1 comes back as nsresult 1 and
    // not as NS_OK.
    return static_cast<nsresult>(answer);
}

nsresult nsPontek::Cancel(const char* id) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    if (!id) return NS_ERROR_FAILURE;
    return m_manager.Cancel(id) == PageCall::kDone ? NS_OK : NS_ERROR_ILLEGAL_VALUE;
}

nsresult nsPontek::GetStatus(const char* id, int32_t* result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    int32_t value = 0;
    if (m_manager.GetStatus(id, value) && result) *result = value;
    return NS_OK;
}

nsresult nsPontek::GetClientStatus(int32_t* result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    if (!result) return NS_ERROR_FAILURE;
    *result = m_manager.GetClientStatus();
    return NS_OK;
}

nsresult nsPontek::GetUserID(char** result) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    std::string user;
    if (!result || !m_manager.GetUserID(user)) return NS_OK;
    // The caller frees the text with the browser's memfree, so it has to come from the browser's
    // allocator. The extra byte is the terminator: "1001" takes 5 bytes.
    auto* copy = static_cast<char*>(MemAlloc(static_cast<uint32_t>(user.size() + 1)));
    if (!copy) return NS_OK;
    std::memcpy(copy, user.c_str(), user.size() + 1);
    *result = copy;
    return NS_OK;
}

nsresult nsPontek::UpdateListTime(const char* userId, int64_t time) {
    if (nsresult admitted = Admit(); admitted != NS_OK) return admitted;
    PageCall call = m_manager.UpdateListTime(userId, time);
    if (call == PageCall::kMissing) return NS_ERROR_FAILURE;
    return call == PageCall::kDone ? NS_OK : NS_ERROR_ILLEGAL_VALUE;
}

void nsPontek::OnDownloadComplete(const DownloadCompletion& completion) {
    // Admit is not asked here, because completions come from the instance's window and not from a
    // page.
    if (!m_owner) return;
    m_manager.OnDownloadComplete(completion);
}

// ---- the instance ----

nsPluginInstance::~nsPluginInstance() {
    if (m_peer) {
        // The page may hold further references, so Release need not delete the peer. Stopping the
        // transfers explicitly ends them anyway, and Detach keeps the surviving peer from using a
        // pointer to a deleted instance.
        m_peer->StopAllDownloads();
        m_peer->Detach();
        m_peer->Release();
        m_peer = nullptr;
    }
}

bool nsPluginInstance::init(NPWindow* window) {
    if (!window || !window->window) return false;
    auto pluginWindow = std::make_unique<MessageWindow>();
    // The handler may capture this because the instance owns the window and gives it up in shut or
    // on destruction.
    pluginWindow->OnMessage(WM_DOWNLOAD_COMPLETE, [this](WPARAM, LPARAM lParam) {
        if (m_peer && lParam)
            m_peer->OnDownloadComplete(*reinterpret_cast<const DownloadCompletion*>(lParam));
        return LRESULT{0};
    });
    if (!pluginWindow->Create("NPPontekWindow", "")) return false;
    m_pluginWindow = std::move(pluginWindow);
    m_window = m_pluginWindow->GetHwnd();
    m_initialized = true;
    return true;
}

void nsPluginInstance::shut() {
    // Completions still queued for the window go with it.
    if (m_pluginWindow) m_pluginWindow->Destroy();
    m_pluginWindow.reset();
    m_window = nullptr;
    m_initialized = false;
}

NPError nsPluginInstance::GetValue(NPPVariable variable, void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    if (variable == NPPVpluginScriptableInstance) {
        if (!m_peer) {
            // A new peer starts at count 1, the instance's own reference, and the AddRef below is
            // the caller's. The count is thus 2 after the first request and 3 after a second.
            m_peer = new (std::nothrow) nsPontek(this);
            if (!m_peer) return NPERR_OUT_OF_MEMORY_ERROR;
        }
        m_peer->AddRef();
        m_peer->SetWindow(m_window);
        *static_cast<nsISupports**>(value) = static_cast<nsIPontekPlugin*>(m_peer);
        return NPERR_NO_ERROR;
    }
    if (variable == NPPVpluginScriptableIID) {
        auto* iid = static_cast<nsIID*>(MemAlloc(sizeof(nsIID)));
        if (!iid) return NPERR_OUT_OF_MEMORY_ERROR;
        *iid = NS_IPONTEKPLUGIN_IID;
        *static_cast<nsIID**>(value) = iid;
        return NPERR_NO_ERROR;
    }
    return NPERR_NO_ERROR;
}

bool nsPluginInstance::GetPageOrigin(std::string& origin) {
    char* text = nullptr;
    if (BrowserGetValue(m_instance, NPNVdocumentOrigin, &text) != NPERR_NO_ERROR || !text) return false;
    origin = text;
    // The text came from the browser's allocator and goes back there once origin holds a copy.
    MemFree(text);
    return true;
}

}  // namespace kelo::npp
