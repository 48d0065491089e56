// kelo_test_run: a private home that goes with the test, and nothing the test started outlives it, also
// when the test crashes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

int RunLauncher(const std::string& script) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(KELO_BIN_DIR "/kelo_test_run", "kelo_test_run", "/bin/sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

TEST(TestLauncherTest, ACrashedTestLeavesNoProcessAndNoFolder) {
    const fs::path record = fs::path(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") / "launcher-record";
    // The "test" starts a long sleeper (which ignores SIGTERM, so it must be killed), notes where its home
    // is, then crashes.
    const std::string script = "trap '' TERM; (trap '' TERM; exec sleep 600) & echo $! > '" +
                               record.string() + "'; echo \"$HOME\" >> '" + record.string() +
                               "'; kill -SEGV $$";
    EXPECT_EQ(RunLauncher(script), 128 + SIGSEGV);
    std::string text = kelo::test::ReadFile(record.string());
    fs::remove(record);
    size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos) << text;
    pid_t sleeper = std::stoi(text.substr(0, eol));
    std::string home = text.substr(eol + 1);
    home.erase(home.find_last_not_of('\n') + 1);
    EXPECT_FALSE(Alive(sleeper));
    EXPECT_NE(home, getenv("HOME"));
    EXPECT_FALSE(home.empty());
    EXPECT_FALSE(fs::exists(home)) << home;
}

TEST(TestLauncherTest, TheExitStatusIsTheTestsOwn) {
    EXPECT_EQ(RunLauncher("exit 0"), 0);
    EXPECT_EQ(RunLauncher("exit 3"), 3);
}

}  // namespace
