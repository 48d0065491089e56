#pragma once
// Shared between the message loop and the cross-process windows; not part of the public layer.

#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace kelo::detail {

// Local windows.
bool LocalWindowExists(std::uint32_t serial);
bool LocalWindowInfo(std::uint32_t serial, std::string* className, std::string* title);
bool LocalRemoteAllowed(std::uint32_t serial, UINT msg);

// Waits until fd has one of events (poll flags) or deadlineMs (monotonic ms, -1: none) passes. While it waits
// the calling thread serves sends addressed to it unless serveSends is false. 1 ready, 0 time-out, -1 error.
int WaitFdServingSends(int fd, short events, std::int64_t deadlineMs, bool serveSends);
std::int64_t NowMs();

// Cross-process side (WindowIpc.cpp).
bool PublishWindow(std::uint32_t serial, const std::string& className, const std::string& title);
void UpdatePublishedTitle(std::uint32_t serial, const std::string& className, const std::string& title);
void UnpublishWindow(std::uint32_t serial);
// timeoutMs < 0: no limit. False when the window could not be reached or did not answer in time.
bool RemoteSend(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, std::int64_t timeoutMs,
                LRESULT* result);
bool RemotePost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
bool RemoteWindowInfo(HWND hwnd, std::string* className, std::string* title);

}  // namespace kelo::detail
