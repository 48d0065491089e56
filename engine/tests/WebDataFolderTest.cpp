// Where the widget pages' website data goes: only into folders no other user can change, else nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "engine/WebViewParts.h"
#include "engine/tests/EngineTestSupport.h"

namespace kelo::engine_test {
namespace {

// Points the XDG data and cache variables at folders with chosen modes, asks the engine for a
// website data manager and checks whether it keeps data on disk. One base folder open to others is
// enough to make the manager ephemeral. The variables belong to the whole process, so TearDown
// removes them before the base class cleans up.
class WebDataFolderTest : public EngineTest {
protected:
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        EngineTest::TearDown();
    }
};

TEST_F(WebDataFolderTest, PagesKeepTheirDataOnlyInFoldersNoOtherUserCanChange) {
    struct Case {
        const char* name;
        mode_t dataMode, cacheMode;
        bool kept;  // on disk, in the two folders
    } cases[] = {
        {"both private", 0700, 0700, true},
        {"the data base open to everyone", 0777, 0700, false},
        {"the cache base writable by its group", 0700, 0770, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = m_root + c.name + "/data", cache = m_root + c.name + "/cache";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(cache);
        // The modes are set explicitly because the umask can take bits away when the folders are
        // created.
        chmod(data.c_str(), c.dataMode);
        chmod(cache.c_str(), c.cacheMode);
        // The variables change between cases in one process, so the engine has to read them at
        // each call and not keep the first value.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        WebKitWebsiteDataManager* manager = NewEngineWebsiteDataManager();
        ASSERT_TRUE(manager);
        EXPECT_EQ(!webkit_website_data_manager_is_ephemeral(manager), c.kept);
        if (c.kept) {
            gchar* base = nullptr;
            // g_object_get hands back a copy of the string, which the caller frees.
            g_object_get(manager, "base-data-directory", &base, nullptr);
            EXPECT_EQ(std::string(base ? base : ""), data + "/KeloWidget/");
            g_free(base);
        } else {
            // Nothing of the pages' goes where another user could change it.
            const std::string open = c.dataMode == 0777 ? data : cache;
            EXPECT_TRUE(std::filesystem::is_empty(open));
        }
        g_object_unref(manager);
    }
}

}  // namespace
}  // namespace kelo::engine_test
