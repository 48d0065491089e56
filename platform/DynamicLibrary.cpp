/*
 * Loads shared libraries for callers that name them the Windows way. A name is first rewritten to
 * its local form, a bare result is placed in the program's own folder, and the path goes to
 * dlopen. A failed load leaves its message in a per-thread string, which LastError reads back on
 * the same thread.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/ProgramPath.h"

namespace kelo {
namespace {

thread_local std::string t_lastError;

// Only text is folded to lower case, so tail must be given in lower case: "A.DLL" matches ".dll".
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char a = text[text.size() - tail.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != tail[i]) return false;
    }
    return true;
}

}  // namespace

std::string NativeModuleName(const std::string& windowsName) {
    size_t slash = windowsName.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string() : windowsName.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? windowsName : windowsName.substr(slash + 1);
    for (char& c : folder)
        if (c == '\\') c = '/';
    if (EndsWithNoCase(file, ".dll")) return folder + "lib" + file.substr(0, file.size() - 4) + ".so";
    if (EndsWithNoCase(file, ".exe")) return folder + file.substr(0, file.size() - 4);
    return folder + file;
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::string& name) {
    std::string path = NativeModuleName(name);
    if (path.empty()) {
        t_lastError = "empty library name";
        return nullptr;
    }
    // A bare name never goes through the loader's search path: only the program's own folder counts.
    if (path.find('/') == std::string::npos) path = GetProgramFolder() + path;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror forgets its message once read, so it is called a single time.
        const char* error = dlerror();
        t_lastError = error ? error : "cannot load " + path;
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

DynamicLibrary::~DynamicLibrary() {
    if (m_handle) dlclose(m_handle);
}

void* DynamicLibrary::GetProcAddress(const char* symbol) const {
    if (!m_handle || !symbol) return nullptr;
    return dlsym(m_handle, symbol);
}

std::string DynamicLibrary::LastError() {
    return t_lastError;
}

}  // namespace kelo
