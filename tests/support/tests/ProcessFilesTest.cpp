// The readers of other processes' /proc files: a process that ends is gone, never an error.

#include "tests/support/ProcessFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/bench/BenchProcesses.h"

namespace {

namespace fs = std::filesystem;
using namespace kelo;

bool Listed(pid_t pid) {
    const std::vector<pid_t> pids = test::ProcessIds();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ProcessFilesTest, AReadThatFailsAfterTheOpenIsNothingRead) {
    // A folder opens but fails to read, as the file of a process that ended after the open does.
    const fs::path folder = fs::temp_directory_path();
    EXPECT_EQ(test::ReadFile(folder.string()), "");
    EXPECT_EQ(test::ReadFile((folder / "no-such-file").string()), "");
    const std::string file = (folder / "process-files-test").string();
    test::WriteFile(file, std::string(200000, 'x') + "end");
    EXPECT_EQ(test::ReadFile(file).size(), 200003u);
}

TEST(ProcessFilesTest, AProcessThatEndedIsGoneForEveryReader) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    std::string command, rest;
    EXPECT_TRUE(test::ReadStat(child, command, rest));
    EXPECT_EQ(rest.substr(1, 1 + std::to_string(getpid()).size()), " " + std::to_string(getpid()));
    EXPECT_TRUE(Listed(child));
    EXPECT_GT(bench::PssKb(child), 0);
    std::vector<pid_t> tree = bench::ProcessTree();
    EXPECT_NE(std::find(tree.begin(), tree.end(), child), tree.end());

    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(test::ReadStat(child, command, rest));
    EXPECT_EQ(test::ReadProcessFile(child, "cmdline"), "");
    test::ThreadCounts counts;
    EXPECT_TRUE(test::ThreadIds(child).empty());
    EXPECT_FALSE(test::ReadThreadCounts(child, child, counts));
    EXPECT_FALSE(Listed(child));
    EXPECT_EQ(bench::PssKb(child), 0);
    tree = bench::ProcessTree();
    EXPECT_EQ(std::find(tree.begin(), tree.end(), child), tree.end());
    EXPECT_EQ(bench::ProcessTree(child), std::vector<pid_t>{child});
}

// The idle benchmark's figures: a thread's name, its time on a processor and its sleeps.
TEST(ProcessFilesTest, AThreadsCountsNameItAndCountItsSleeps) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        pthread_setname_np(pthread_self(), "counted");
        for (int i = 0; i < 5; ++i) usleep(1000);
        tid = static_cast<pid_t>(gettid());
        while (!done) usleep(1000);
    });
    while (tid == 0) usleep(1000);
    const std::vector<pid_t> threads = test::ThreadIds(getpid());
    EXPECT_NE(std::find(threads.begin(), threads.end(), tid.load()), threads.end());
    test::ThreadCounts counts;
    EXPECT_TRUE(test::ReadThreadCounts(getpid(), tid, counts));
    EXPECT_EQ(counts.name, "counted");
    EXPECT_GE(counts.sleeps, 5);
    EXPECT_GT(counts.cpuNs, 0u);
    done = true;
    sleeper.join();
}

}  // namespace
