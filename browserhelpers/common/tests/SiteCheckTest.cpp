#include "browserhelpers/common/SiteCheck.h"

#include <gtest/gtest.h>

#include "browserhelpers/common/tests/HelperTestSupport.h"

namespace kelo {
namespace {

class SiteCheckTest : public helpertest::HelperTest {};

TEST_F(SiteCheckTest, OnlyTheExactOriginOfAnAllowedSitePasses) {
    // By default the web service's site is the one allowed.
    EXPECT_EQ(DefaultAllowedSites(), "http://" + Site());
    const std::string port = std::to_string(m_peer->Port(0));
    struct Case {
        std::string page;
        bool allowed;
    } byDefault[] = {
        {"http://" + Site(), true},
        {"http://" + Site() + "/widgets/index.html?x=1#y", true},
        {"HTTP://127.0.0.1:" + port + "/", true},
        {"https://" + Site(), false},
        {"http://127.0.0.1:" + std::to_string(m_peer->Port(0) + 1), false},
        {"http://localhost:" + port, false},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:" + port + ".example.org", false},
        {"http://evil.example/?http://" + Site(), false},
        {"file://127.0.0.1:" + port + "/", false},
        {"http://127.0.0.1:" + port + "\n", false},
        {"", false},
        {"127.0.0.1:" + port, false},
        // Split as a browser splits it: a backslash ends the authority like '/', the user information
        // ends at the last '@' before it, and the port follows the host's ':'.
        {"http://evil.example\\@" + Site() + "/", false},
        {"http://evil.example\\\\@" + Site() + "/", false},
        {"http://" + Site() + "@evil.example/", false},
        {"http://evil.example#@" + Site() + "/", false},
        {"http://evil.example?@" + Site() + "/", false},
        {"http://evil.example@/", false},
        {"http://" + Site() + "\\@evil.example/", true},
        {"http://user:secret@" + Site() + "/", true},
        {"http://a@b:c@" + Site() + "/", true},
        {"http:\\\\" + Site() + "\\page.html", true},
        {"http:" + Site(), true},
        {"http://127.0.0.1:0" + port + "/", true},
        {"http://127.0.0.1:" + port + ":" + port + "/", false},
        {"http://127.0.0.1:99999999" + port + "/", false},
        {"http://127.0.0.1:-" + port + "/", false},
        {"http://:" + port + "/", false},
        {"http:///", false},
        // Other spellings of the allowed host are refused, never read as another host.
        {"http://127.0.0.%31:" + port + "/", false},
        {"http://127.1:" + port + "/", false},
        {"http://0x7f.0.0.1:" + port + "/", false},
        {"http://2130706433:" + port + "/", false},
        {"http://127.0.0.1.:" + port + "/", false},
        {"http://[::1]:" + port + "/", false},
        // Browsers report addresses in ASCII.
        {"http://127.0.0.1:" + port + "/\xc3\xa9.html", false},
    };
    for (const Case& c : byDefault) EXPECT_EQ(IsAllowedPage(c.page), c.allowed) << c.page;

    // A list of origins, the default ports filled in.
    WriteSettings(
        "AllowedSites=https://Widgets.Example.org, http://www.example.org:8080  http://plain.example "
        "http://[::1]:8080\n");
    struct Case listed[] = {
        {"https://widgets.example.org/a", true},
        {"https://widgets.example.org:443", true},
        {"http://widgets.example.org", false},
        {"http://www.example.org:8080/", true},
        {"http://www.example.org/", false},
        {"http://plain.example:80/x", true},
        {"http://" + Site(), false},
        {"http://[::1]:8080/x", true},
        {"http://[0:0::1]:8080/x", false},
        {"http://[::1/x", false},
    };
    for (const Case& c : listed) EXPECT_EQ(IsAllowedPage(c.page), c.allowed) << c.page;
    EXPECT_EQ(AllowedSites().size(), 4u);
}

}  // namespace
}  // namespace kelo
