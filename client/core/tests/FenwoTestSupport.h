#pragma once
// Fixture of the client start-up and settings tests: every test process gets a private folder and points
// the runtime folder, the XDG folders, the registry stand-in and the settings file into it, so that tests
// running side by side never meet.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/core/EnginePushQueue.h"
#include "client/core/FenwoFrame.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "tests/support/TestFiles.h"

namespace kelo::fenwo_test {

inline std::string ReadText(const std::string& path) {
    return kelo::test::ReadFile(path);
}
inline void WriteText(const std::string& path, const std::string& text) {
    kelo::test::WriteFile(path, text);
}
using kelo::test::ModeOf;

// The text a WM_ENGINE_SEND hands the engine: a ready document, or a push as the window sends it once the
// engine's link has room.
inline std::string EngineSendText(WPARAM kind, LPARAM lParam) {
    if (kind != kEngineSendPush) return *reinterpret_cast<const std::string*>(lParam);
    CEnginePushQueue queue;
    queue.Add(*reinterpret_cast<const EnginePush*>(lParam));
    std::string text;
    while (!queue.Empty()) text += queue.TakeNext();
    return text;
}

class PrivateEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kfw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_root += "/";
        setenv("XDG_RUNTIME_DIR", (m_root + "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root + "xdg-config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root + "xdg-cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root + "xdg-data").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root + "registry.conf").c_str(), 1);
        setenv("KELO_SETTINGS", (m_root + "settings.conf").c_str(), 1);
        // Clients started here host a hub and the desktop programs' server: on free ports, never the
        // shared defaults.
        WriteText(m_root + "settings.conf", "HubPort=0\nGalvoPort=0\n");
        setenv("KELO_HALVEX_LOG", (m_root + "halvex.log").c_str(), 1);
        unsetenv("KELO_HALVEX_SCRIPT");
        unsetenv("KELO_HALVEX_CONNECT_RESULT");
        Settings::Reload();
        m_install = m_root + "install/";
        std::filesystem::create_directories(m_install);
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    // Points the client's Install_Dir at a folder (or anywhere).
    void SetInstallDir(const std::string& folder) {
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetString("Install_Dir", folder));
    }

    std::string InstallDirValue() {
        auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ);
        std::string value;
        if (key) key->QueryString("Install_Dir", value, 260);
        return value;
    }

    std::string HalvexLog() { return ReadText(m_root + "halvex.log"); }
    std::string AutostartEntry() { return m_root + "xdg-config/autostart/KeloFenwo.desktop"; }

    std::string m_root;
    std::string m_install;
};

}  // namespace kelo::fenwo_test
