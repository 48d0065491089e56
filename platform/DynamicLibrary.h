#pragma once
// Loading shared libraries (LoadLibrary/GetProcAddress). Windows file names map to ours: "X.dll" is
// "libX.so", "X.exe" is "X". A bare name is looked up in the running program's own folder only.

#include <memory>
#include <string>

namespace kelo {

// "Vorra.dll" -> "libVorra.so", "dir/KeloWidget.exe" -> "dir/KeloWidget"; other names unchanged.
std::string NativeModuleName(const std::string& windowsName);

class DynamicLibrary {
public:
    // name: a bare file name (from the program's folder) or a full path; mapped by NativeModuleName.
    // nullptr when it cannot be loaded (see LastError()).
    static std::unique_ptr<DynamicLibrary> Load(const std::string& name);
    // Unloads the library: nothing taken from it may be used afterwards.
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* GetProcAddress(const char* symbol) const;
    const std::string& Path() const { return m_path; }
    // The loader's message for the calling thread's last failed Load.
    static std::string LastError();

private:
    DynamicLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void* m_handle;
    std::string m_path;
};

}  // namespace kelo
