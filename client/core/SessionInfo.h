#pragma once
// The session record of the signed-in user. The main window owns it; the widget service reaches it with
// WM_GET_SESSION. Used on the user-interface thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct SessionInfo {
    std::string userName;
    std::string userId;
    std::string password;
    std::string grantTicket;
    std::string managerToken;  // MD5 of the grant ticket, lower-case hex
    std::vector<std::pair<std::string, std::string>> serviceTickets;  // (ticket, service name)
    int32_t signedIn = 0;
    int32_t loginError = 0;
};

}  // namespace kelo
