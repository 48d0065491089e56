#pragma once
// The client's user settings as the management interface reads and changes them
// (IServerFactory::GetConfig). The order of the operations is the contract across libraries.

#include <string>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace kelo {

// Remembered (name, value) pairs, most recently set first.
using ConfigPropertyList = std::vector<std::pair<std::string, std::string>>;

class IConfig {
public:
    virtual int GetTopmost() = 0;
    virtual int GetAutoHideShell() = 0;
    virtual int GetAutoRun() = 0;
    virtual int GetAutoUpdate() = 0;
    // A setting the client does not keep: always 1.
    virtual int GetReserved() = 0;
    virtual int GetAutoSavePassword() = 0;
    virtual int GetAutoLogin() = 0;
    // Key code in bits 0-7; bit 8 Shift, bit 9 Control, bit 10 Alt.
    virtual int GetHotKey() = 0;
    virtual void SetTopmost(int value) = 0;
    virtual void SetAutoHideShell(int value) = 0;
    virtual void SetAutoRun(int value) = 0;
    virtual void SetAutoUpdate(int value) = 0;
    // The setter of GetReserved: does nothing.
    virtual void SetReserved(int value) = 0;
    virtual void SetAutoSavePassword(int value) = 0;
    virtual void SetAutoLogin(int value) = 0;
    // Registers the hot key (id 200) for the window; 0 only unregisters the previous one.
    virtual BOOL RegisterHotKey(HWND window, int hotKey) = 0;
    // Lent; valid while the settings live.
    virtual const ConfigPropertyList* GetPropertyList() = 0;
    virtual void SetProperty(const std::string& name, const std::string& value) = 0;
    // The value of the first pair with that name, or the empty text.
    virtual void GetProperty(const std::string& name, std::string& value) = 0;
    virtual void RemoveProperty(const std::string& name) = 0;
    virtual void ClearProperties() = 0;

protected:
    ~IConfig() = default;  // owned by the client's main window
};

}  // namespace kelo
