#pragma once
// Which pages may use the helpers: those whose origin (scheme, host and port) is one of the setting
// AllowedSites, origins separated by spaces or commas. Its default is the web service's site,
// "http://" + the setting WebServiceSite.

#include <string>
#include <vector>

namespace kelo {

std::string DefaultAllowedSites();
std::vector<std::string> AllowedSites();

// True when the page's address (an origin or a whole address, as the host reports it; never a value the
// page passes) has the origin of an allowed site. Only http and https pages qualify.
bool IsAllowedPage(const std::string& pageAddress);

}  // namespace kelo
