#pragma once
// Global hot keys: an X11 key grab on the root window while a display is present. The press arrives at the
// window as WM_HOTKEY (wParam = id, lParam = MAKELPARAM(modifiers, virtual key)), posted from the layer's
// X thread. Without a display, or when another client holds the key, registration fails.

#include "platform/WinTypes.h"

namespace kelo {

// vk: Windows virtual-key codes for 'A'..'Z', '0'..'9', F1..F12 (0x70..0x7B), space, and the arrows;
// modifiers: MOD_ALT, MOD_CONTROL, MOD_SHIFT.
bool RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk);
bool UnregisterHotKey(HWND hwnd, int id);

}  // namespace kelo
