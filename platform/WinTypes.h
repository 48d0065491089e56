#pragma once
// The integer types, handles and message numbers that code written in Windows vocabulary expects.
// Numbers are the Windows ones so that message tables read the same.

#include <cstdint>

namespace kelo {

using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;

static_assert(sizeof(void*) == 8, "window handles pack a process id and a window number into 64 bits");

// A window handle. It is a number, not a pointer: the high 32 bits are the owning process id, the low
// 32 bits the window's number in that process. So a handle names a window in another process too, and a
// handle of a destroyed window never reaches a freed object (every use looks the number up).
struct HWND__;
using HWND = HWND__*;

inline HWND MakeHwnd(std::uint32_t pid, std::uint32_t serial) {
    return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | serial);
}
inline std::uint32_t HwndProcessId(HWND h) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h) >> 32);
}
inline std::uint32_t HwndSerial(HWND h) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
}
inline std::uint64_t HwndToInt(HWND h) {
    return reinterpret_cast<std::uintptr_t>(h);
}
inline HWND HwndFromInt(std::uint64_t v) {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v));
}

// Message numbers.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
// RegisterWindowMessage hands out numbers in this range.
constexpr UINT kRegisteredMessageFirst = 0xC000;
constexpr UINT kRegisteredMessageLast = 0xFFFF;

// SendMessageTimeout flags. SMTO_BLOCK: while waiting, the sending thread serves no sends addressed to it.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Hot-key modifiers.
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;

// The WM_COPYDATA record. lParam of WM_COPYDATA points at one; across processes the layer carries
// dwData and the cbData bytes, and the receiver's handler sees a record pointing at its own copy,
// valid for the duration of the call.
struct COPYDATASTRUCT {
    ULONG_PTR dwData = 0;
    DWORD cbData = 0;
    void* lpData = nullptr;
};

inline LPARAM MAKELPARAM(UINT low, UINT high) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}

}  // namespace kelo
