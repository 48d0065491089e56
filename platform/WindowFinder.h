#pragma once
// Windows that other processes can reach. A published window (MessageWindow::Create with publish) listens on
// a Unix-domain socket in the runtime folder (RuntimeFolder.h) beside a small file with its class name and
// title. Enumeration lists those files; SendMessage/SendMessageTimeout/PostMessage to a handle of another
// process connect to the socket, send one length-prefixed request and read one answer. The receiver drops a
// peer whose uid is not its own, caps lengths, and serves only messages the window allows from outside
// (MessageWindow::AllowRemoteMessage). WM_COPYDATA carries its kind and bytes; other messages carry wParam
// and lParam as plain numbers.

#include <functional>
#include <string>

#include "platform/WinTypes.h"

namespace kelo {

// Calls callback for every published window of this user (this process's included), in no fixed order;
// the callback returns false to stop. Returns false when it was stopped by the callback.
bool EnumWindows(const std::function<bool(HWND)>& callback);

// The first published window whose class name and title equal the given ones (nullptr for either: any).
HWND FindWindow(const char* className, const char* title);

// Class name and title of a published or local window; false when it is unknown.
bool GetClassName(HWND hwnd, std::string& out);
bool GetWindowText(HWND hwnd, std::string& out);

// The longest WM_COPYDATA payload carried between processes.
constexpr DWORD kMaxCopyDataBytes = 1u << 20;

}  // namespace kelo
