#pragma once
// The client's user settings: six switches, the global hot key and up to five remembered (name, value)
// pairs, kept in config.xml of the configuration folder. Used on the user-interface thread only.

#include <functional>
#include <string>

#include "include/IConfig.h"

namespace kelo {

class CFenwoConfig : public IConfig {
public:
    static constexpr int kHotKeyId = 200;
    static constexpr size_t kMaxProperties = 5;

    // The registration's modifiers for a hot key value: bit 8 Shift, bit 9 Control, bit 10 Alt.
    static UINT HotKeyModifiers(int hotKey);

    // configFolder ends in '/'; the file is configFolder + "config.xml".
    explicit CFenwoConfig(std::string configFolder);
    // Saves once more.
    virtual ~CFenwoConfig();
    CFenwoConfig(const CFenwoConfig&) = delete;
    CFenwoConfig& operator=(const CFenwoConfig&) = delete;

    // 1 when config.xml was read; 0 when it is missing or has no config root (the defaults stay). Something
    // that is no regular file in its place, or one larger than the XML readers take, is refused with a
    // line on standard error, and no save replaces it while the program runs.
    int Load();
    // 1 when config.xml was written (atomically and flushed to the disk, mode 0600), else 0. The settings
    // stay in memory either way, so the next save (any change, or the one at exit) tries again.
    int Save();
    // Told of every save that failed: the file's path and the errno.
    void SetSaveFailureHandler(std::function<void(const std::string& path, int error)> handler) {
        m_saveFailed = std::move(handler);
    }
    const std::string& FilePath() const { return m_filePath; }

    int GetTopmost() override { return m_topmost; }
    int GetAutoHideShell() override { return m_autoHideShell; }
    int GetAutoRun() override { return m_autoRun; }
    int GetAutoUpdate() override { return m_autoUpdate; }
    int GetReserved() override { return 1; }
    int GetAutoSavePassword() override { return m_autoSavePassword; }
    int GetAutoLogin() override { return m_autoLogin; }
    int GetHotKey() override { return m_hotKey; }
    void SetTopmost(int value) override;
    void SetAutoHideShell(int value) override;
    void SetAutoRun(int value) override;
    void SetAutoUpdate(int value) override { m_autoUpdate = value; }
    void SetReserved(int) override {}
    void SetAutoSavePassword(int value) override;
    void SetAutoLogin(int value) override;
    BOOL RegisterHotKey(HWND window, int hotKey) override;
    const ConfigPropertyList* GetPropertyList() override { return &m_properties; }
    // Names or values longer than 64 bytes do not fit the stored form and are refused (nothing changes).
    void SetProperty(const std::string& name, const std::string& value) override;
    void GetProperty(const std::string& name, std::string& value) override;
    void RemoveProperty(const std::string& name) override;
    void ClearProperties() override;

private:
    void SetAndSave(int& field, int value);

    std::string m_filePath;
    bool m_fileRefused = false;
    int m_topmost = 0;
    int m_autoHideShell = 0;
    int m_autoRun = 1;
    int m_autoUpdate = 1;
    int m_autoSavePassword = 0;
    int m_autoLogin = 0;
    ConfigPropertyList m_properties;
    int m_hotKey = 0;
    HWND m_hotKeyWindow = nullptr;
    std::function<void(const std::string& path, int error)> m_saveFailed;
};

}  // namespace kelo
