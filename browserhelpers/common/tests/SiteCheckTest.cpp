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
    };
    for (const Case& c : byDefault) EXPECT_EQ(IsAllowedPage(c.page), c.allowed) << c.page;

    // A list of origins, the default ports filled in.
    WriteSettings(
        "AllowedSites=https://Widgets.Example.org, http://www.example.org:8080  http://plain.example\n");
    struct Case listed[] = {
        {"https://widgets.example.org/a", true},
        {"https://widgets.example.org:443", true},
        {"http://widgets.example.org", false},
        {"http://www.example.org:8080/", true},
        {"http://www.example.org/", false},
        {"http://plain.example:80/x", true},
        {"http://" + Site(), false},
    };
    for (const Case& c : listed) EXPECT_EQ(IsAllowedPage(c.page), c.allowed) << c.page;
    EXPECT_EQ(AllowedSites().size(), 3u);
}

}  // namespace
}  // namespace kelo
