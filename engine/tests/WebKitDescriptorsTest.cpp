// What WebKit opens in the engine's process stays there: its web and network processes, started the way
// WebKit starts them (passing on every descriptor that is not close-on-exec), get none of it.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "engine/WebViewParts.h"
#include "engine/tests/EngineTestSupport.h"
#include "tests/support/InheritedDescriptors.h"

namespace kelo::engine_test {
namespace {

class WebKitDescriptorsTest : public EngineTest {
protected:
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        EngineTest::TearDown();
    }
};

TEST_F(WebKitDescriptorsTest, TheRandomDevicesWebKitKeepsPassToNoStartedProgram) {
    setenv("XDG_DATA_HOME", (m_root + "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root + "cache").c_str(), 1);
    const kelo::test::InheritanceProbe probe;
    // The engine's first step into WebKit: its start-up runs here, opening what it keeps.
    WebKitWebsiteDataManager* manager = NewEngineWebsiteDataManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(probe.Added(), std::vector<std::string>{});
    g_object_unref(manager);
}

}  // namespace
}  // namespace kelo::engine_test
