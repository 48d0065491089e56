#pragma once
// Small shell and network helpers of the client: the auto-run folder, existence and deletion of files,
// opening an address in the browser, and a one-shot HTTP GET.

#include <string>

namespace kelo {

using HRESULT = long;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005L);

// The folder of the user's auto-run entries, ending in '/'; 0 when it cannot be had.
int GetCommonStartupFolder(std::string& out);
// The auto-run entry of the client in that folder ("" when there is no folder).
std::string GetStartupShortcutPath();

bool PathFileExists(const std::string& path);
bool DeleteFile(const std::string& path);

// Hands an http(s) address to the desktop's default handler. There is no preferred browser to try first,
// so the answer is always 0 (the default-handler path).
int OpenUrlInBrowser(const std::string& address);

// GET of an http or https address without proxy or cache, read to the end, with connect and total
// time-outs, the client's CA file and its reply cap (HttpCaFile, HttpMaxReplyBytes). text holds the body
// on S_OK; E_FAIL for any failure (also an HTTP status of 400 or more, or a body above the cap).
HRESULT HttpGetText(const std::string& address, std::string& text);

}  // namespace kelo
