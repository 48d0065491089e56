/*
 * Plays the browser for an NPAPI plug-in. Load opens the module, exchanges function tables and
 * reads the interface description; New, SetWindow and GetPeer then bring up an instance and its
 * scriptable object, and Call invokes that object's methods as a page would, doing missing steps
 * first through EnsurePeer. Command offers the same steps as text verbs, and Pump runs the GLib
 * loop while waiting. Memory that passes between the two sides is counted for the whole process,
 * which Outstanding reports.
 */
#include "tests/hosts/BrowserHost.h"

#include <dlfcn.h>
#include <glib.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelo::hosts {
namespace {

constexpr char kMimeType[] = "application/pontek-plugin";
constexpr char kDescriptionFile[] = "nsIPontekPlugin.xpt";
// What the page's out values hold before a call: a method that leaves them untouched leaves this.
constexpr int32_t kUntouched = 0x7EADBEEF;

// Shared by the hosts of the process, and atomic so that calls from several threads keep it right.
std::atomic<long> g_outstanding{0};

void* BrowserMemAlloc(uint32_t size) {
    // malloc(0) may return null, which the plug-in would take for a lack of memory, so at least
    // one byte is requested.
    void* block = std::malloc(size ? size : 1);
    if (block) ++g_outstanding;
    return block;
}

void BrowserMemFree(void* block) {
    if (!block) return;
    --g_outstanding;
    std::free(block);
}

// Needs all 11 fields and leaves iid untouched otherwise. The values go through unsigned because
// %x writes that type; the field widths make the narrowing below lossless.
bool ParseIid(const std::string& text, nsIID& iid) {
    unsigned m0 = 0, m1 = 0, m2 = 0, b[8] = {};
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &m0, &m1, &m2, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    iid.m0 = m0;
    iid.m1 = static_cast<uint16_t>(m1);
    iid.m2 = static_cast<uint16_t>(m2);
    for (int i = 0; i < 8; ++i) iid.m3[i] = static_cast<uint8_t>(b[i]);
    return true;
}

std::string NpText(NPError error) {
    return "np=" + std::to_string(error);
}

}  // namespace

BrowserHost::BrowserHost() {
    m_browser.size = sizeof(NPNetscapeFuncs);
    m_browser.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    m_browser.memalloc = BrowserMemAlloc;
    m_browser.memfree = BrowserMemFree;
    // A lambda without captures converts to the plain function pointer the table needs, so the
    // host is found through the instance's ndata.
    m_browser.getvalue = [](NPP instance, NPNVariable variable, void* value) -> NPError {
        auto* host = instance ? static_cast<BrowserHost*>(instance->ndata) : nullptr;
        if (!host || !value || variable != NPNVdocumentOrigin || !host->m_originReported)
            return NPERR_GENERIC_ERROR;
        // The copy belongs to the plug-in, which has to give it back through memfree; until then
        // it shows in Outstanding. The extra byte is the terminating zero.
        auto* copy = static_cast<char*>(BrowserMemAlloc(static_cast<uint32_t>(host->m_origin.size() + 1)));
        if (!copy) return NPERR_OUT_OF_MEMORY_ERROR;
        std::memcpy(copy, host->m_origin.c_str(), host->m_origin.size() + 1);
        *static_cast<char**>(value) = copy;
        return NPERR_NO_ERROR;
    };
    // The callbacks find the host through this pointer, so the host must stay at its address while
    // the plug-in is in use.
    m_npp.ndata = this;
    m_window.window = &m_window;  // the browser's handle of the plug-in's window
    m_window.width = 1;
    m_window.height = 1;
    m_window.type = NPWindowTypeWindow;
}

// The peer is released after the instance is destroyed, so its reference may outlive the instance.
// NP_Shutdown comes last, and not at all if the plug-in never started, because Load clears the
// pointer then.
BrowserHost::~BrowserHost() {
    if (m_hasInstance) Destroy();
    ReleasePeer();
    if (m_shutdown) m_shutdown();
}

bool BrowserHost::Load(const std::string& pluginPath, std::string& problem) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the plug-in's symbols out of other modules' lookups.
    m_module = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        problem = dlerror();
        return false;
    }
    auto mime = reinterpret_cast<NP_GetMIMEDescriptionProcPtr>(dlsym(m_module, "NP_GetMIMEDescription"));
    auto entryPoints = reinterpret_cast<NP_GetEntryPointsProcPtr>(dlsym(m_module, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeProcPtr>(dlsym(m_module, "NP_Initialize"));
    m_shutdown = reinterpret_cast<NP_ShutdownProcPtr>(dlsym(m_module, "NP_Shutdown"));
    if (!mime || !entryPoints || !initialize || !m_shutdown) {
        problem = "an entry point is missing";
        // Cleared so that the destructor does not shut down a plug-in that was never initialised.
        m_shutdown = nullptr;
        return false;
    }
    std::string types = mime();
    // rfind from position 0 is a prefix test. The colon belongs to it, so a longer type that
    // merely begins the same way does not pass.
    if (types.rfind(std::string(kMimeType) + ":", 0) != 0) {
        problem = "not a plug-in for " + std::string(kMimeType) + ": " + types;
        m_shutdown = nullptr;
        return false;
    }
    m_functions.size = sizeof(NPPluginFuncs);
    NPError error = entryPoints(&m_functions);
    if (error == NPERR_NO_ERROR) error = initialize(&m_browser);
    if (error != NPERR_NO_ERROR) {
        problem = "the plug-in refused to start: " + std::to_string(error);
        m_shutdown = nullptr;
        return false;
    }
    // The folder keeps its slash. Without one in the path, npos + 1 wraps to 0 and the folder is
    // empty, which means the current directory.
    std::string folder = pluginPath.substr(0, pluginPath.rfind('/') + 1);
    // A failure here leaves m_shutdown set, since the plug-in has been initialised and still needs
    // its shutdown.
    return ReadDescription(folder + kDescriptionFile, problem);
}

// Reads one entry per line: "interface" with a name and an IID, or "method" with a name and its
// parameters. Lines of another kind are skipped.
bool BrowserHost::ReadDescription(const std::string& path, std::string& problem) {
    std::ifstream in(path);
    if (!in) {
        problem = "no interface description at " + path;
        return false;
    }
    bool haveInterface = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, name;
        words >> kind >> name;
        if (kind == "interface") {
            std::string iid;
            words >> iid;
            haveInterface = name == "nsIPontekPlugin" && ParseIid(iid, m_describedIid);
        } else if (kind == "method") {
            Method method{name, 0};
            // Each word starting with in: adds one, so "method Execute in:a in:b" gives 2 inputs;
            // other words add nothing.
            for (std::string part; words >> part;) method.inputs += part.rfind("in:", 0) == 0;
            m_methods.push_back(method);
        }
    }
    if (!haveInterface) problem = "the description names no interface";
    return haveInterface;
}

void BrowserHost::SetOrigin(const std::string& origin, bool reported) {
    m_origin = origin;
    m_originReported = reported;
}

NPError BrowserHost::New() {
    // newp takes a non-const char pointer, so the type is a local array and not the constant.
    char type[] = "application/pontek-plugin";
    NPError error = m_functions.newp(type, &m_npp, 1, 0, nullptr, nullptr, nullptr);
    m_hasInstance = error == NPERR_NO_ERROR;
    return error;
}

NPError BrowserHost::SetWindow(bool withWindow) {
    // A copy is changed, so a call without a window does not lose the handle for the next one.
    NPWindow window = m_window;
    if (!withWindow) window.window = nullptr;
    NPError error = m_functions.setwindow(&m_npp, &window);
    // A plug-in that failed its window has gone.
    if (error == NPERR_MODULE_LOAD_FAILED_ERROR) m_hasInstance = false;
    return error;
}

// Fetches the object and keeps it only if its IID matches the description and its class info
// carries both flags. A refusal leaves an earlier peer in place, because that one is released
// after the new one is in hand.
NPError BrowserHost::GetPeer() {
    nsISupports* object = nullptr;
    NPError error = m_functions.getvalue(&m_npp, NPPVpluginScriptableInstance, &object);
    if (error != NPERR_NO_ERROR) return error;
    if (!object) return NPERR_GENERIC_ERROR;
    nsIID* iid = nullptr;
    error = m_functions.getvalue(&m_npp, NPPVpluginScriptableIID, &iid);
    bool described = error == NPERR_NO_ERROR && iid && iid->Equals(m_describedIid);
    // The IID was allocated for the caller, so it is freed here, after the comparison; null is
    // allowed.
    BrowserMemFree(iid);
    // Pages only get objects that say they are plug-in objects for the DOM.
    nsIClassInfo* info = nullptr;
    uint32_t flags = 0;
    if (object->QueryInterface(NS_ICLASSINFO_IID, reinterpret_cast<void**>(&info)) == NS_OK && info) {
        info->GetFlags(&flags);
        info->Release();
    }
    const uint32_t wanted = nsIClassInfo::DOM_OBJECT | nsIClassInfo::PLUGIN_OBJECT;
    nsIPontekPlugin* peer = nullptr;
    if (described && (flags & wanted) == wanted)
        object->QueryInterface(m_describedIid, reinterpret_cast<void**>(&peer));
    // Drops the reference from getvalue in each case; the peer holds its own from QueryInterface.
    object->Release();
    // Reports the error of the IID query if there was one, and a generic error when the object
    // itself did not qualify.
    if (!peer) return error == NPERR_NO_ERROR ? NPERR_GENERIC_ERROR : error;
    ReleasePeer();
    m_peer = peer;
    return NPERR_NO_ERROR;
}

NPError BrowserHost::Destroy() {
    NPError error = m_functions.destroy(&m_npp, nullptr);
    // Cleared whatever the result, so the destructor does not destroy the instance a second time.
    m_hasInstance = false;
    return error;
}

void BrowserHost::ReleasePeer() {
    if (m_peer) m_peer->Release();
    m_peer = nullptr;
}

long BrowserHost::Outstanding() {
    return g_outstanding.load();
}

// Returns the resolved path of a library loaded in this process, or an empty string. The slash in
// the suffix makes the whole file name match: libX.so does not find mylibX.so.
std::string BrowserHost::LoadedLibraryPath(const std::string& fileName) {
    struct Search {
        std::string suffix;
        std::string found;
    } search{"/" + fileName, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.size() >= s->suffix.size() &&
                name.compare(name.size() - s->suffix.size(), s->suffix.size(), s->suffix) == 0) {
                // realpath allocates the result, hence the free; if it fails, the name as the
                // loader reports it is used.
                char* real = realpath(name.c_str(), nullptr);
                s->found = real ? real : name;
                std::free(real);
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

// A peer already held is reused even if its instance has been destroyed since. An existing
// instance gets no new SetWindow.
bool BrowserHost::EnsurePeer() {
    if (m_peer) return true;
    if (!m_hasInstance && (New() != NPERR_NO_ERROR || SetWindow() != NPERR_NO_ERROR)) return false;
    return GetPeer() == NPERR_NO_ERROR;
}

// False means that the call was not made: unknown method, wrong number of arguments or no peer. A
// failure of the method itself is in outcome.rv, with true returned.
bool BrowserHost::Call(const std::string& method, const std::vector<PageArg>& args, CallOutcome& outcome) {
    const Method* described = nullptr;
    for (const Method& m : m_methods)
        if (m.name == method) described = &m;
    // The count check also keeps text(i) in range, provided the description lists as many inputs
    // as the branches below use, four for Download.
    if (!described || described->inputs != args.size() || !EnsurePeer()) return false;
    // An argument that was not passed becomes a null pointer, which differs from an empty text.
    auto text = [&](size_t i) { return args[i].passed ? args[i].text.c_str() : nullptr; };
    int32_t value = kUntouched;
    char* string = nullptr;
    // Stays the result for a described method that has no branch below.
    nsresult rv = NS_ERROR_NOT_IMPLEMENTED;
    if (method == "Finished") rv = m_peer->Finished(text(0), &value);
    if (method == "Download") rv = m_peer->Download(text(0), text(1), text(2), text(3), &value);
    if (method == "GetProgress") rv = m_peer->GetProgress(text(0), &value);
    if (method == "Execute") rv = m_peer->Execute(text(0), text(1));
    if (method == "Cancel") rv = m_peer->Cancel(text(0));
    if (method == "GetStatus") rv = m_peer->GetStatus(text(0), &value);
    if (method == "GetClientStatus") rv = m_peer->GetClientStatus(&value);
    if (method == "GetUserID") rv = m_peer->GetUserID(&string);
    if (method == "UpdateListTime")
        rv = m_peer->UpdateListTime(text(0), std::strtoll(args[1].text.c_str(), nullptr, 10));
    outcome.rv = rv;
    outcome.hasOut = value != kUntouched || string;
    // With nothing returned this is the marker in decimal, 2125315823, so hasOut has to be checked
    // first. The text is copied before its block is freed.
    outcome.out = string ? string : std::to_string(value);
    BrowserMemFree(string);
    return true;
}

// Returns false for an unknown verb or wrong arguments, true once the verb has run, even if the
// plug-in reported an error. The result goes into line, as in "new np=0"; origin and release leave
// line alone.
bool BrowserHost::Command(const std::string& verb, const std::vector<PageArg>& args, std::string& line) {
    if (verb == "origin" && args.size() == 1) {
        SetOrigin(args[0].text, args[0].passed);
        return true;
    }
    if (!args.empty()) return false;
    NPError error;
    if (verb == "new") {
        error = New();
    } else if (verb == "setwindow") {
        error = SetWindow();
    } else if (verb == "embed") {
        error = New();
        // The window is set only after New succeeded, so the line shows the first error of the two
        // steps.
        if (error == NPERR_NO_ERROR) error = SetWindow();
    } else if (verb == "peer") {
        error = GetPeer();
    } else if (verb == "destroy") {
        error = Destroy();
    } else if (verb == "release") {
        ReleasePeer();
        return true;
    } else if (verb == "platform") {
        line = "platform " + LoadedLibraryPath("libKeloPlatform.so");
        return true;
    } else {
        return false;
    }
    line = verb + " " + NpText(error);
    return true;
}

bool BrowserHost::Pump(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A tick bounds each wait of the loop, so that done() is looked at again.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Checked before the loop, so a condition that already holds succeeds even with a timeout of
    // 0.
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        // Blocks until a source is ready. The deadline is looked at between iterations, so the
        // wait can overrun by a tick or by a long callback.
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    // The tick sits in the default context and would go on firing after the return if it were not
    // removed.
    g_source_remove(tick);
    return reached;
}

}  // namespace kelo::hosts
