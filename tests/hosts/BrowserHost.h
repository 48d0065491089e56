#pragma once
// A browser of our own for NPPontek: it loads the plug-in through its entry points, supplies the
// browser's functions (memory, and the embedding page's origin when asked), embeds the plug-in with a
// window, asks it for its scriptable peer (checked against the interface description beside the plug-in,
// as a browser does before it lets a page script an object), and plays pages that call the peer.
//
// It runs a GLib main loop on its thread, as a desktop browser does, and links nothing of ours: the plug-in
// must bring what it needs.

#include <string>
#include <vector>

#include "browserhelpers/npapi/NpApi.h"
#include "browserhelpers/npapi/nsIPontekPlugin.h"
#include "tests/hosts/PagePlayer.h"

namespace kelo::hosts {

class BrowserHost final : public IPageHost {
public:
    BrowserHost();
    // Ends the page: the instance is destroyed, the peer released and the plug-in shut down. The library
    // stays loaded, as browsers keep it.
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Loads the plug-in, checks its MIME type and runs NP_GetEntryPoints and NP_Initialize.
    bool Load(const std::string& pluginPath, std::string& problem);
    // What NPN_GetValue(NPNVdocumentOrigin) answers; unreported: the browser answers nothing.
    void SetOrigin(const std::string& origin, bool reported = true);

    NPError New();
    NPError SetWindow(bool withWindow = true);
    // NPPVpluginScriptableInstance and NPPVpluginScriptableIID, checked against the description and the
    // class information; the peer is kept until ReleasePeer.
    NPError GetPeer();
    NPError Destroy();
    void ReleasePeer();

    nsIPontekPlugin* Peer() const { return m_peer; }
    bool HasInstance() const { return m_hasInstance; }
    const NPPluginFuncs& Functions() const { return m_functions; }
    NPP Instance() { return &m_npp; }
    NPNetscapeFuncs& BrowserFunctions() { return m_browser; }

    // Blocks of NPN_MemAlloc not yet given back with NPN_MemFree.
    static long Outstanding();
    // The file a loaded library of the process came from ("libKeloPlatform.so"); empty when none is loaded.
    static std::string LoadedLibraryPath(const std::string& fileName);

    // IPageHost
    bool Call(const std::string& method, const std::vector<PageArg>& args, CallOutcome& outcome) override;
    bool Command(const std::string& verb, const std::vector<PageArg>& args, std::string& line) override;
    bool Pump(const std::function<bool()>& done, int timeoutMs) override;

private:
    struct Method {
        std::string name;
        size_t inputs = 0;
    };
    bool ReadDescription(const std::string& path, std::string& problem);
    bool EnsurePeer();

    void* m_module = nullptr;
    NP_ShutdownProcPtr m_shutdown = nullptr;
    NPPluginFuncs m_functions{};
    NPNetscapeFuncs m_browser{};
    NPP_t m_npp{};
    bool m_hasInstance = false;
    NPWindow m_window{};
    nsIPontekPlugin* m_peer = nullptr;
    std::string m_origin;
    bool m_originReported = false;
    nsIID m_describedIid{};
    std::vector<Method> m_methods;
};

}  // namespace kelo::hosts
