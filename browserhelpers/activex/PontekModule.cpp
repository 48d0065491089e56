// The library's four exports: the registration records of the control in the registry stand-in (below
// HKLM\SOFTWARE\Classes, where a class registration lives), and the creation of controls.

#include <dlfcn.h>

#include <string>
#include <vector>

#include "browserhelpers/activex/HelperActiveX.h"
#include "browserhelpers/activex/Pontek.h"
#include "platform/Registry.h"
#include "platform/VersionMarker.h"

KELO_DEFINE_FILE_VERSION("1, 0, 0, 3");

namespace kelo::pontek {
namespace {

constexpr char kClasses[] = "SOFTWARE\\Classes\\";
constexpr char kProjectName[] = "Pontek";
constexpr char kModuleKey[] = "Pontek.DLL";
constexpr char kClassText[] = "HelperActiveX Class";
constexpr char kProgId[] = "Pontek.HelperActiveX.1";
constexpr char kIndependentProgId[] = "Pontek.HelperActiveX";
constexpr char kLibraryText[] = "Pontek 1.0 Type Library";

// Asks the dynamic loader which file holds DllRegisterServer, so the path is the library's own and
// not that of the program that loaded it. realpath makes it absolute and resolves links; if that
// fails, the loader's name is used as it is. The result is empty when the loader finds nothing,
// and Register then fails.
std::string ModulePath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname) return {};
    char* real = realpath(info.dli_fname, nullptr);
    std::string path = real ? real : info.dli_fname;
    // realpath allocated the buffer because it was given null; free accepts the null of a failed
    // call.
    free(real);
    return path;
}

// One record: the key below the classes root, made when missing, and a value when name is given ("" is the
// key's default value).
bool Write(const std::string& key, const char* name = nullptr, const std::string& value = {}) {
    auto opened = RegistryKey::Create(HKEY_LOCAL_MACHINE, kClasses + key);
    // Without a name the existence of the key is the whole record, as for Programmable and
    // Control.
    return opened && (!name || opened->SetString(name, value));
}

// The keys that unregistration removes with everything below them. The AppID and CLSID keys themselves
// are shared and stay.
std::vector<std::string> OwnKeys() {
    // Each key that Register writes is one of these or lies below one, so a record added there
    // under a new root needs an entry here too.
    return {"AppID\\" + GuidText(APPID_Pontek),
            std::string("AppID\\") + kModuleKey,
            kProgId,
            kIndependentProgId,
            "CLSID\\" + GuidText(CLSID_HelperActiveX),
            "TypeLib\\" + GuidText(LIBID_PontekLib),
            "Interface\\" + GuidText(IID_IHelperActiveX),
            "Interface\\" + GuidText(DIID__IHelperActiveXEvents)};
}

HRESULT Register() {
    const std::string module = ModulePath();
    // Checked before the old class key is deleted, so an unknown path leaves an earlier
    // registration as it was.
    if (module.empty()) return E_FAIL;
    const std::string appId = GuidText(APPID_Pontek);
    const std::string clsid = GuidText(CLSID_HelperActiveX);
    const std::string libid = GuidText(LIBID_PontekLib);
    const std::string classKey = "CLSID\\" + clsid;
    // Keeps the closing slash: "/opt/k/libPontek.so" gives "/opt/k/". Without a slash, npos + 1
    // wraps to 0 and the folder is empty.
    std::string folder = module.substr(0, module.rfind('/') + 1);
    // The class key is written afresh.
    RegistryKey::DeleteTree(HKEY_LOCAL_MACHINE, kClasses + classKey);
    // The chain stops at the first write that fails. Records written before it stay in place, and
    // the result becomes E_FAIL.
    bool ok =
        Write("AppID\\" + appId, "", kProjectName) &&
        Write(std::string("AppID\\") + kModuleKey, "AppID", appId) && Write(kProgId, "", kClassText) &&
        Write(std::string(kProgId) + "\\CLSID", "", clsid) && Write(kIndependentProgId, "", kClassText) &&
        Write(std::string(kIndependentProgId) + "\\CLSID", "", clsid) &&
        Write(std::string(kIndependentProgId) + "\\CurVer", "", kProgId) && Write(classKey, "", kClassText) &&
        Write(classKey, "AppID", appId) && Write(classKey + "\\ProgID", "", kProgId) &&
        Write(classKey + "\\VersionIndependentProgID", "", kIndependentProgId) &&
        Write(classKey + "\\Programmable") && Write(classKey + "\\Control") &&
        Write(classKey + "\\InprocServer32", "", module) &&
        Write(classKey + "\\InprocServer32", "ThreadingModel", "Apartment") &&
        Write(classKey + "\\ToolboxBitmap32", "", module + ", 102") &&
        Write(classKey + "\\MiscStatus", "", "0") &&
        Write(classKey + "\\MiscStatus\\1", "", std::to_string(kHelperMiscStatus)) &&
        Write(classKey + "\\TypeLib", "", libid) && Write(classKey + "\\Version", "", "1.0") &&
        Write("TypeLib\\" + libid + "\\1.0", "", kLibraryText) &&
        Write("TypeLib\\" + libid + "\\1.0\\0\\linux", "", module) &&
        Write("TypeLib\\" + libid + "\\1.0\\FLAGS", "", "0") &&
        Write("TypeLib\\" + libid + "\\1.0\\HELPDIR", "", folder);
    for (const auto& [iid, name] : {std::pair{IID_IHelperActiveX, "IHelperActiveX"},
                                    std::pair{DIID__IHelperActiveXEvents, "_IHelperActiveXEvents"}}) {
        const std::string key = "Interface\\" + GuidText(iid);
        ok = ok && Write(key, "", name) && Write(key + "\\TypeLib", "", libid) &&
             Write(key + "\\TypeLib", "Version", "1.0");
    }
    return ok ? S_OK : E_FAIL;
}

}  // namespace
}  // namespace kelo::pontek

using namespace kelo::pontek;

// An exception must not leave a C export, so whatever the string or registry work throws becomes
// E_FAIL.
extern "C" HRESULT DllRegisterServer() {
    try {
        return Register();
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" HRESULT DllUnregisterServer() {
    try {
        // The result of DeleteTree is not looked at, so a key that is already missing does not
        // turn unregistration into a failure.
        for (const std::string& key : OwnKeys())
            kelo::RegistryKey::DeleteTree(kelo::HKEY_LOCAL_MACHINE, kClasses + key);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

// Hands out a new control itself, not a class factory: a second call creates a second control.
extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_HelperActiveX)) return CLASS_E_CLASSNOTAVAILABLE;
    try {
        CHelperActiveX* control = CHelperActiveX::Create();
        if (!control) return E_FAIL;
        HRESULT result = control->QueryInterface(iid, object);
        // Gives up the reference from Create. After a successful QueryInterface the caller's
        // reference keeps the control alive; after a failed one nothing else holds it.
        control->Release();
        return result;
    } catch (...) {
        return E_FAIL;
    }
}

extern "C" HRESULT DllCanUnloadNow() {
    // S_FALSE keeps the library loaded while a control still needs its code.
    return CHelperActiveX::LiveCount() == 0 ? S_OK : S_FALSE;
}
