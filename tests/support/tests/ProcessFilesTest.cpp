// The readers of other processes' /proc files: a process that ends is gone, never an error.

#include "tests/support/ProcessFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/bench/BenchProcesses.h"
#include "tests/support/InheritedDescriptors.h"

extern char** environ;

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

// The descriptor checks of the system tests: what a process keeps open when it starts a program (so also
// what it inherited), and which of its sockets another process holds.
TEST(ProcessFilesTest, DescriptorsKeptAcrossExecAndSocketsHeldByAnother) {
    auto target = [](int fd) {
        for (const test::ProcessDescriptor& d : test::Descriptors(getpid()))
            if (d.number == fd) return std::to_string(fd) + " -> " + d.target;
        return std::string();
    };
    auto listed = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    const std::vector<std::string> before = test::OpenAcrossExec(getpid());
    int open[2], closing[2], pair[2], kept[2];
    ASSERT_EQ(pipe(open), 0);
    ASSERT_EQ(pipe2(closing, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // both ends this process's alone
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kept), 0);
    ASSERT_EQ(fcntl(kept[1], F_SETFD, 0), 0);  // one end meant for a child
    std::vector<std::string> now = test::OpenAcrossExec(getpid(), {open[1]});
    EXPECT_TRUE(listed(now, target(open[0])));
    EXPECT_FALSE(listed(now, target(open[1]))) << "meant to go";
    for (int fd : {closing[0], closing[1], pair[0], pair[1], kept[0]})
        EXPECT_FALSE(listed(now, target(fd))) << fd;
    EXPECT_TRUE(listed(now, target(kept[1])));
    EXPECT_EQ(now.size(), before.size() + 2);

    // A program started now holds what was kept open, and the socket it shares with this process is no
    // longer either's alone.
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t child = -1;
    // posix_spawn returns once the child runs the program.
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const std::vector<std::string> inherited = test::OpenAcrossExec(child);
    for (int fd : {open[0], open[1], kept[1], pair[0], pair[1]})
        EXPECT_TRUE(listed(inherited, target(fd))) << fd;
    for (int fd : {closing[0], closing[1], kept[0]}) EXPECT_FALSE(listed(inherited, target(fd))) << fd;
    // The pair is held by two processes now: no longer a wake-up pair of one process's own.
    now = test::OpenAcrossExec(getpid());
    EXPECT_TRUE(listed(now, target(pair[0])));
    const std::vector<std::string> shared = test::SocketsHeldByOthers(child);
    const std::string pairInode = target(pair[0]).substr(target(pair[0]).find("socket:["));
    EXPECT_TRUE(std::any_of(shared.begin(), shared.end(), [&](const std::string& line) {
        return line.rfind(pairInode + " also in " + std::to_string(getpid()) + " ", 0) == 0;
    })) << ::testing::PrintToString(shared);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {open[0], open[1], closing[0], closing[1], pair[0], pair[1], kept[0], kept[1]}) close(fd);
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
