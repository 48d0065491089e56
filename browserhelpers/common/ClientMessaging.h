#pragma once
// How the browser helpers reach the running client: its main window is the published window that answers
// the ClientProbeMessage with the message's own number, and every command is a SchemeCommand text sent to
// it as WM_COPYDATA of kind 2. The window's answer is the command's answer.

#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace kelo {

// The registered number of the ClientProbeMessage (the same in every process).
UINT ClientProbeMessage();

// The client's main window, or null when no window answers the probe.
HWND FindClientWindow();

// Sends the text (with its terminating zero byte) to the client and returns its answer; 1, and nothing sent,
// when no client window was found.
int32_t SendToClient(const std::string& text);

// The SchemeCommand texts of the helpers, each "KeloFenwo://|" followed by "name=value|" fields. The callers
// pass values that hold no '|' and no control characters.
// 304: is the user's widget list full.
std::string ListFullCommand(const std::string& userId);
// 303: is the package present and current; userId null when the page did not pass one.
std::string OfferCommand(const std::string& id, const std::string* userId, const std::string& version);
// 301: install the package file.
std::string InstallCommand(const std::string& id, const std::string& userId, const std::string& version,
                           const std::string& file);
// 302: start the widget; an empty user id is left out.
std::string StartCommand(const std::string& id, const std::string& userId);
// 305: the time of the user's widget list.
std::string ListTimeCommand(const std::string& userId, int64_t time);
// 306: cancel the widget.
std::string CancelCommand(const std::string& id);

}  // namespace kelo
