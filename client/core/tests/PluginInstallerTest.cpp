/*
 * Checks that InstallBrowserPluginFiles copies the plug-in into the Plugins folder of the Firefox
 * named in the registry when the copy there is missing or older. The tests put marked files into
 * the install folder and a browser folder under the temporary root, connect the two with
 * RegisterFirefox, call the installer and read the files back. Until those registry keys exist the
 * call returns false and copies nothing.
 */
#include "client/core/PluginInstaller.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "foundation/TextHelpers.h"
#include "platform/VersionMarker.h"

namespace kelo {
namespace {

using fenwo_test::ReadText;
using fenwo_test::WriteText;

// A stand-in binary carrying a file version marker.
std::string Binary(const std::string& version, const std::string& filler) {
    // The explicit '\0' ends the version; without it the trailing filler would run on into the
    // number. The leading filler keeps the marker away from the start of the file.
    return filler + KELO_FILE_VERSION_MARKER_BYTES + version + std::string(1, '\0') + filler;
}

class PluginInstallerTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        m_plugins = m_root + "firefox/Plugins/";
        std::filesystem::create_directories(m_plugins);
    }
    void RegisterFirefox(const std::string& directory) {
        auto firefox = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mozilla\\Mozilla Firefox");
        ASSERT_TRUE(firefox && firefox->SetString("CurrentVersion", "115.0 (x64 en-US)"));
        // CurrentVersion names the subkey that holds the directory, so the version text must be
        // the same in both places.
        auto main = RegistryKey::Create(HKEY_LOCAL_MACHINE,
                                        "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x64 en-US)\\Main");
        ASSERT_TRUE(main && main->SetString("Install Directory", directory));
    }
    std::string m_plugins;
};

TEST_F(PluginInstallerTest, CopiesOnlyANewerPlugin) {
    WriteText(m_install + "libNPPontek.so", Binary("6, 10, 360, 0", "ours"));
    WriteText(m_install + "nsIPontekPlugin.xpt", "our types");
    WriteText(m_install + "libKeloPlatform.so", "our platform");
    EXPECT_FALSE(InstallBrowserPluginFiles(m_install)) << "no Firefox keys";
    EXPECT_FALSE(std::filesystem::exists(m_plugins + "libNPPontek.so"));

    RegisterFirefox(m_root + "firefox");
    struct Case {
        const char* theirs;  // version of the copy already there, null: none
        bool copied;
    };
    // Version parts compare as numbers: 6, 9 is older than 6, 10, though as text it would sort
    // after it. An equal version is not copied.
    const Case cases[] = {
        {"6, 10, 360, 0", false}, {"7, 0, 0, 0", false}, {"6, 9, 0, 0", true}, {nullptr, true}};
    for (const Case& c : cases) {
        // The copy made by the row before must go: after the 6, 9 row our own version lies here,
        // and the null row would find it equal and copy nothing.
        std::filesystem::remove(m_plugins + "libNPPontek.so");
        WriteText(m_plugins + "nsIPontekPlugin.xpt", "their types");
        WriteText(m_plugins + "NPPontek.libs/libKeloPlatform.so", "their platform");
        if (c.theirs) WriteText(m_plugins + "libNPPontek.so", Binary(c.theirs, "theirs"));
        EXPECT_EQ(InstallBrowserPluginFiles(m_install), c.copied) << (c.theirs ? c.theirs : "none");
        EXPECT_EQ(ReadText(m_plugins + "nsIPontekPlugin.xpt"), c.copied ? "our types" : "their types");
        // The library the plug-in loads from beside itself comes along.
        EXPECT_EQ(ReadText(m_plugins + "NPPontek.libs/libKeloPlatform.so"),
                  c.copied ? "our platform" : "their platform");
        if (c.copied) {
            EXPECT_EQ(GetModuleFileVersion(m_plugins + "libNPPontek.so"), "6.10.360.0");
        }
    }
}

TEST_F(PluginInstallerTest, InstallDirectoryWithATrailingSlash) {
    WriteText(m_install + "libNPPontek.so", Binary("6, 10, 360, 0", "ours"));
    RegisterFirefox(m_root + "firefox/");
    EXPECT_TRUE(InstallBrowserPluginFiles(m_install));
    EXPECT_TRUE(std::filesystem::exists(m_plugins + "libNPPontek.so"));
}

}  // namespace
}  // namespace kelo
