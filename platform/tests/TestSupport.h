/*
 * Gives each test an empty folder and sets the environment variables before the test body runs, so
 * a derived fixture with its own SetUp must call this one first.
 */
#pragma once
// A private scratch folder per test, with the layer's folders pointed into it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelo::test {

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // Process id plus counter separates parallel processes and successive tests in one
        // process.
        m_dir = std::filesystem::temp_directory_path() /
                ("kelo-pt-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        // Only m_dir exists so far; these subfolders are named but not created.
        setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_dir / "cache").c_str(), 1);
        setenv("KELO_REGISTRY", (m_dir / "registry.conf").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

}  // namespace kelo::test
