#pragma once
// One embedded NPPontek: the plug-in instance, its window and its scriptable peer nsPontek, which carries
// the download manager. Everything here runs on the browser's thread that owns the plug-in; the peer's
// transfers run on workers and post their completions to the instance's window.

#include <cstdint>
#include <memory>
#include <string>

#include "browserhelpers/common/DownloadManager.h"
#include "browserhelpers/npapi/NpApi.h"
#include "browserhelpers/npapi/nsIPontekPlugin.h"
#include "platform/MessageWindow.h"

namespace kelo::npp {

// The browser's functions the plug-in uses (kept by NP_Initialize).
void SetBrowserFunctions(const NPNetscapeFuncs& functions);
void* MemAlloc(uint32_t size);
void MemFree(void* pointer);
NPError BrowserGetValue(NPP instance, NPNVariable variable, void* value);

// The class information every scriptable plug-in object gives the browser.
class nsClassInfoMixin : public nsIClassInfo {
public:
    nsresult GetInterfaces(uint32_t* count, nsIID*** array) override;
    nsresult GetHelperForLanguage(uint32_t language, nsISupports** helper) override;
    nsresult GetContractID(char** contractId) override;
    nsresult GetClassDescription(char** description) override;
    nsresult GetClassID(nsID** classId) override;
    nsresult GetImplementationLanguage(uint32_t* language) override;
    nsresult GetFlags(uint32_t* flags) override;
    nsresult GetClassIDNoAlloc(nsID* classId) override;

protected:
    ~nsClassInfoMixin() = default;
};

// The plug-in base of the instance: the plug-in calls in slot order, with defaults for those NPPontek
// does not use.
class nsPluginInstanceBase {
public:
    virtual ~nsPluginInstanceBase() = default;
    virtual bool init(NPWindow* window) = 0;
    virtual void shut() = 0;
    virtual bool isInitialized() = 0;
    virtual NPError SetWindow(NPWindow*) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_NO_ERROR; }
    virtual NPError DestroyStream(NPStream*, NPReason) { return NPERR_NO_ERROR; }
    virtual void StreamAsFile(NPStream*, const char*) {}
    virtual int32_t WriteReady(NPStream*) { return 0x0FFFFFFF; }
    virtual int32_t Write(NPStream*, int32_t, int32_t length, void*) { return length; }
    virtual void Print(NPPrint*) {}
    virtual uint16_t HandleEvent(void*) { return 0; }
    virtual void URLNotify(const char*, NPReason, void*) {}
    virtual NPError GetValue(NPPVariable, void*) { return NPERR_NO_ERROR; }
    virtual NPError SetValue(NPNVariable, void*) { return NPERR_NO_ERROR; }
};

class nsPluginInstance;

// The scriptable peer. Its reference count is plain: the browser's thread alone holds and drops
// references. Once its instance is gone the peer is detached and refuses every call.
class nsPontek final : public nsIPontekPlugin, public nsClassInfoMixin {
public:
    explicit nsPontek(nsPluginInstance* owner);

    nsresult QueryInterface(const nsIID& iid, void** result) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    nsresult Finished(const char* id, int32_t* result) override;
    nsresult Download(const char* url, const char* id, const char* version, const char* userId,
                      int32_t* result) override;
    nsresult GetProgress(const char* id, int32_t* result) override;
    nsresult Execute(const char* id, const char* userId) override;
    nsresult Cancel(const char* id) override;
    nsresult GetStatus(const char* id, int32_t* result) override;
    nsresult GetClientStatus(int32_t* result) override;
    nsresult GetUserID(char** result) override;
    nsresult UpdateListTime(const char* userId, int64_t time) override;

    // From the instance.
    void SetWindow(HWND window) { m_manager.SetHostWindow(window); }
    void OnDownloadComplete(const DownloadCompletion& completion);
    void StopAllDownloads() { m_manager.StopAllDownloads(); }
    void Detach() { m_owner = nullptr; }

private:
    ~nsPontek() = default;
    // NS_OK when the call may go on: the peer has its instance and the page's site is allowed.
    nsresult Admit();

    uint32_t m_references = 1;
    CDownloadManager m_manager;
    nsPluginInstance* m_owner;
};

class nsPluginInstance final : public nsPluginInstanceBase {
public:
    explicit nsPluginInstance(NPP instance) : m_instance(instance) {}
    // Stops the peer's transfers, detaches it and drops the instance's reference.
    ~nsPluginInstance() override;

    bool init(NPWindow* window) override;
    void shut() override;
    bool isInitialized() override { return m_initialized; }
    NPError GetValue(NPPVariable variable, void* value) override;

    // The embedding page's origin as the browser reports it; false when it does not.
    bool GetPageOrigin(std::string& origin);
    nsPontek* Peer() const { return m_peer; }

private:
    NPP m_instance;
    bool m_initialized = false;
    HWND m_window = nullptr;
    nsPontek* m_peer = nullptr;
    // The plug-in's own window, which receives the transfers' completions on the browser's thread.
    std::unique_ptr<MessageWindow> m_pluginWindow;
};

}  // namespace kelo::npp
