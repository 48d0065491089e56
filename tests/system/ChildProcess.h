#pragma once
// A program started by a system test, optionally with its standard input and output on pipes, so that
// the test can read its lines and write it commands. The destructor kills what is still running.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestTime.h"

namespace kelo::system_test {

class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv, bool pipes) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return nullptr;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            if (pipes) {
                dup2(in[0], STDIN_FILENO);
                dup2(out[1], STDOUT_FILENO);
            }
            // The standard descriptors only, as a desktop starts a program (see ClientProcess).
            closefrom(3);
            execv(args[0], args.data());
            _exit(127);
        }
        auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid));
        if (pipes) {
            close(in[0]);
            close(out[1]);
            child->m_in = in[1];
            child->m_out = out[0];
        }
        return child;
    }

    ~ChildProcess() {
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
        if (m_running) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t Pid() const { return m_pid; }

    bool WriteLine(const std::string& line) {
        std::string bytes = line + "\n";
        return write(m_in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // The next line that starts with prefix, skipping others; false when the output ends, or after the
    // test's own time (kelo::test::TestDeadline): a program starting on a busy machine is slow, not broken.
    bool WaitLine(const std::string& prefix, std::string* line = nullptr) {
        if (WaitLineUntil(prefix, kelo::test::TestDeadline(), line)) return true;
        if (std::chrono::steady_clock::now() >= kelo::test::TestDeadline())
            kelo::test::ReportWaitRanOut(("WaitLine " + prefix).c_str());
        return false;
    }
    // The same within timeoutMs, for a line that may rightly never come.
    bool WaitLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr) {
        return WaitLineUntil(prefix, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                             line);
    }

    // Every line read so far, for failure messages.
    std::string Lines() const {
        std::string all;
        for (const std::string& l : m_lines) all += l + "\n";
        return all;
    }

    // True when the process ended (within timeoutMs; without one, within the test's own time); its wait
    // status in *status.
    bool WaitExit(int* status = nullptr) {
        if (WaitExitUntil(kelo::test::TestDeadline(), status)) return true;
        kelo::test::ReportWaitRanOut("WaitExit");
        return false;
    }
    bool WaitExit(int timeoutMs, int* status = nullptr) {
        return WaitExitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), status);
    }

    void Kill() {
        if (m_running) kill(m_pid, SIGKILL);
        WaitExit(5000);
    }

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}

    bool WaitLineUntil(const std::string& prefix, std::chrono::steady_clock::time_point deadline,
                       std::string* line) {
        for (;;) {
            size_t eol;
            while ((eol = m_buffer.find('\n')) != std::string::npos) {
                std::string next = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                m_lines.push_back(next);
                if (next.rfind(prefix, 0) == 0) {
                    if (line) *line = next;
                    return true;
                }
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    bool WaitExitUntil(std::chrono::steady_clock::time_point deadline, int* status) {
        while (m_running) {
            int s = 0;
            if (waitpid(m_pid, &s, WNOHANG) == m_pid) {
                m_running = false;
                m_status = s;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (status) *status = m_status;
        return true;
    }

    pid_t m_pid;
    bool m_running = true;
    int m_status = 0;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

}  // namespace kelo::system_test
