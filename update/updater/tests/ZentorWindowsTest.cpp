// Which windows the updater closes: only those whose class and title are both the client's, every one of
// them, each with WM_UPDATER_CLOSE and wParam 1. The windows are published by this test process, which
// answers them while the updater runs.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "tests/support/PumpUntil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr kelo::UINT kUpdaterClose = 0x7F0;

class ZentorWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("zentor-windows-" + std::to_string(getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        for (const char* file : {"Zentor", "libTamsun.so", "libKeloPlatform.so", "libKeloDialogs.so"})
            fs::copy_file(fs::path(KELO_BIN_DIR) / file, m_folder / file);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Runs the updater with this process's environment (its runtime folder: the windows below) and
    // serves this thread's windows until it ends; its exit code, -1 when it did not end in time.
    int RunZentor(const std::vector<std::string>& arguments) {
        std::vector<std::string> strings = {(m_folder / "Zentor").string()};
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        bool ended = kelo::test::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_folder;
};

TEST_F(ZentorWindowsTest, OnlyWindowsWithTheClientsClassAndTitleAreClosed) {
    struct Case {
        const char* className;
        const char* title;
        bool closed;
    } cases[] = {
        {"KeloFenwoClassWindow", "KeloFenwo", true},
        {"KeloFenwoClassWindow", "KeloFenwo", true},  // a second client window is served too
        {"KeloFenwoClassWindow", "KeloFenwo 2", false},
        {"KeloFenwoClassWindow", "", false},
        {"KeloFenwoClassWindowX", "KeloFenwo", false},
        {"OtherClass", "KeloFenwo", false},
    };
    std::vector<std::unique_ptr<kelo::MessageWindow>> windows;
    std::vector<std::vector<kelo::WPARAM>> received(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto window = std::make_unique<kelo::MessageWindow>();
        window->OnMessage(kUpdaterClose, [&received, i](kelo::WPARAM wParam, kelo::LPARAM) -> kelo::LRESULT {
            received[i].push_back(wParam);
            return 0;
        });
        window->AllowRemoteMessage(kUpdaterClose);
        ASSERT_TRUE(window->Create(cases[i].className, cases[i].title, true));
        windows.push_back(std::move(window));
    }
    EXPECT_EQ(RunZentor({"install", "4"}), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].className) + " \"" + cases[i].title + "\"");
        EXPECT_EQ(received[i], cases[i].closed ? std::vector<kelo::WPARAM>{1} : std::vector<kelo::WPARAM>{});
    }
}

}  // namespace
