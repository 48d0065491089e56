/*
 * Plays the container's side of the control's interfaces: the module path is read from the
 * registry, the creating export is looked up with dlsym, and the control it returns gets this one
 * object both as its site and as its event sink. Page steps come in through Call, Command and
 * Pump, while the control calls back through GetLocationURL and the event methods, which end in
 * Record. A control must exist before a method is called on it, and Call creates one when needed.
 * Release drops the sink, the site and the reference in that order and may be repeated.
 */
#include "tests/hosts/ControlDriver.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/MessageLoop.h"
#include "platform/Registry.h"

namespace kelo::hosts {

using namespace kelo::pontek;

namespace {

// Preset in the out value before a call, so that a method that wrote nothing can be told from one
// that wrote 0. A method that really returned this number would count as having written nothing.
constexpr int32_t kUntouched = 0x7EADBEEF;

// Null when loading fails. RTLD_NOW makes an unresolved function fail here instead of at its first
// call, and loading the same path again yields the same handle.
void* LoadModule(const std::string& path) {
    // The library stays loaded for the process, as a browser keeps a control's library.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

ControlDriver::~ControlDriver() {
    Release();
}

HRESULT ControlDriver::Register(const std::string& modulePath) {
    void* module = LoadModule(modulePath);
    // The null check matters: with glibc a null handle is RTLD_DEFAULT, so dlsym would search the
    // whole process instead of this module.
    auto run = module ? reinterpret_cast<DllRegisterServerProc>(dlsym(module, "DllRegisterServer")) : nullptr;
    return run ? run() : E_FAIL;
}

HRESULT ControlDriver::Unregister(const std::string& modulePath) {
    void* module = LoadModule(modulePath);
    auto run =
        module ? reinterpret_cast<DllUnregisterServerProc>(dlsym(module, "DllUnregisterServer")) : nullptr;
    return run ? run() : E_FAIL;
}

std::string ControlDriver::RegisteredModule() {
    auto key = RegistryKey::Open(
        HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\" + GuidText(CLSID_HelperActiveX) + "\\InprocServer32",
        KEY_READ);
    std::string path;
    // A missing key and an unreadable value both end as an empty path, which Create reports as an
    // unregistered class.
    if (!key || !key->QueryString("", path, 4096)) return {};
    return path;
}

bool ControlDriver::Create(std::string& problem) {
    const std::string module = RegisteredModule();
    if (module.empty()) {
        problem = "the class is not registered";
        return false;
    }
    void* library = LoadModule(module);
    auto create =
        library ? reinterpret_cast<DllGetClassObjectProc>(dlsym(library, "DllGetClassObject")) : nullptr;
    if (!create) {
        problem = "cannot load " + module;
        return false;
    }
    IHelperActiveX* control = nullptr;
    if (create(CLSID_HelperActiveX, IID_IHelperActiveX, reinterpret_cast<void**>(&control)) != S_OK ||
        !control) {
        problem = "the control was not created";
        return false;
    }
    m_control = control;
    // Set before the sink is connected, because Record compares against it from the first event
    // on.
    m_thread = std::this_thread::get_id();
    // A page may only script a control that is safe for untrusted callers.
    IObjectSafety* safety = nullptr;
    // The three steps below are each tried and judged together afterwards. Within a step, && keeps
    // a pointer from being used when its QueryInterface failed.
    bool safe = m_control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)) == S_OK &&
                safety->SetInterfaceSafetyOptions(IID_IHelperActiveX, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                  INTERFACESAFE_FOR_UNTRUSTED_CALLER) == S_OK;
    if (safety) safety->Release();
    IObjectWithSite* withSite = nullptr;
    bool sited =
        m_control->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite)) == S_OK &&
        withSite->SetSite(this) == S_OK;
    if (withSite) withSite->Release();
    bool connected = m_control->QueryInterface(DIID__IHelperActiveXEvents,
                                               reinterpret_cast<void**>(&m_connection)) == S_OK &&
                     m_connection->Advise(this, &m_cookie) == S_OK;
    if (!safe || !sited || !connected) {
        problem = "the control cannot be scripted";
        // Takes back whatever part of the setup succeeded, so a failed Create leaves m_control
        // null and a later Call tries again.
        Release();
        return false;
    }
    return true;
}

void ControlDriver::Disconnect() {
    if (m_connection) {
        m_connection->Unadvise(m_cookie);
        m_connection->Release();
    }
    // Null marks the sink as disconnected, so the "unadvise" step, Release and the destructor can
    // follow one another without a second Unadvise.
    m_connection = nullptr;
}

void ControlDriver::Release() {
    Disconnect();
    if (m_control) {
        IObjectWithSite* withSite = nullptr;
        if (m_control->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite)) == S_OK) {
            // The control was given a plain pointer to this driver, so it is cleared before the
            // reference goes: others may still hold the control after the driver has ended.
            withSite->SetSite(nullptr);
            withSite->Release();
        }
        m_control->Release();
    }
    m_control = nullptr;
}

void ControlDriver::SetLocation(const std::string& url, bool known) {
    m_location = url;
    m_locationKnown = known;
}

bool ControlDriver::GetLocationURL(std::string& url) {
    if (!m_locationKnown) return false;
    url = m_location;
    return true;
}

void ControlDriver::Record(const std::string& text) {
    // Compares the calling thread with the one that ran Create; the mark becomes part of the
    // recorded line as well as of the echoed one.
    std::string line = std::this_thread::get_id() == m_thread ? text : "(other thread) " + text;
    m_events.push_back(line);
    if (m_echo) *m_echo << line << std::endl;
}

void ControlDriver::OnStatus(int32_t lStatus, const char* strID) {
    Record("event OnStatus " + std::to_string(lStatus) + " " + strID);
}

void ControlDriver::OnFinish(int32_t lError, const char* strID) {
    Record("event OnFinish " + std::to_string(lError) + " " + strID);
}

void ControlDriver::OnProgress(int32_t lProgress, const char* strID) {
    Record("event OnProgress " + std::to_string(lProgress) + " " + strID);
}

bool ControlDriver::Call(const std::string& method, const std::vector<PageArg>& args, CallOutcome& outcome) {
    std::string problem;
    if (!m_control && !Create(problem)) return false;
    // An argument the page does not pass becomes a null pointer, while "" stays an empty string.
    // The pointers lead into args and hold only as long as it does.
    auto text = [&](size_t i) { return args[i].passed ? args[i].text.c_str() : nullptr; };
    struct Shape {
        const char* name;
        size_t inputs;
    } shapes[] = {{"Download", 4},        {"Cancel", 1},    {"GetProgress", 1},
                  {"Execute", 2},         {"GetStatus", 1}, {"Finished", 1},
                  {"GetClientStatus", 0}, {"GetUserID", 0}, {"UpdateListTime", 2}};
    bool known = false;
    // Name and count must both match, so Cancel with two arguments is refused. This has to come
    // before the calls below, which index args without checking.
    for (const Shape& shape : shapes) known = known || (method == shape.name && args.size() == shape.inputs);
    if (!known) return false;
    int32_t value = kUntouched;
    std::string user = "\x7f";
    HRESULT hr = E_FAIL;
    if (method == "Download") hr = m_control->Download(text(0), text(1), text(2), text(3), &value);
    if (method == "Cancel") hr = m_control->Cancel(text(0));
    if (method == "GetProgress") hr = m_control->GetProgress(text(0), &value);
    if (method == "Execute") hr = m_control->Execute(text(0), text(1));
    if (method == "GetStatus") hr = m_control->GetStatus(text(0), &value);
    if (method == "Finished") hr = m_control->Finished(text(0), &value);
    if (method == "GetClientStatus") hr = m_control->GetClientStatus(&value);
    if (method == "GetUserID") hr = m_control->GetUserID(&user);
    // The time is parsed as decimal: "15" gives 15, and null or a text without leading digits
    // gives 0.
    if (method == "UpdateListTime")
        hr = m_control->UpdateListTime(text(0), std::strtoll(args[1].text.c_str(), nullptr, 10));
    // A failing HRESULT is still a played call: it goes into rv and Call returns true. False is
    // kept for a call that could not be made.
    outcome.rv = static_cast<uint32_t>(hr);
    outcome.hasOut = value != kUntouched || user != "\x7f";
    // When nothing was written this is the preset number as text, so out means something only if
    // hasOut is true.
    outcome.out = user != "\x7f" ? user : std::to_string(value);
    return true;
}

bool ControlDriver::Command(const std::string& verb, const std::vector<PageArg>& args, std::string& line) {
    // The step "location null" arrives with passed false and makes the site answer nothing, unlike
    // an empty address, which is answered as such.
    if (verb == "location" && args.size() == 1) {
        SetLocation(args[0].text, args[0].passed);
        return true;
    }
    if (!args.empty()) return false;
    if (verb == "create") {
        std::string problem;
        bool created = Create(problem);
        line = created ? "create ok" : "create failed " + problem;
        return created;
    }
    if (verb == "unadvise") {
        Disconnect();
        return true;
    }
    if (verb == "release") {
        Release();
        return true;
    }
    return false;
}

bool ControlDriver::Pump(const std::function<bool()>& done, int timeoutMs) {
    return PumpMessagesUntil(done, timeoutMs);
}

}  // namespace kelo::hosts
