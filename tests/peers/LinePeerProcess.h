#pragma once
// A test peer process (a script of tests/peers or a program) whose standard output lines are read on the
// calling thread's message loop, so a test can pump its own sockets and windows while it waits for the
// peer. Commands go to the peer's standard input. Header-only; the destructor kills the peer.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"

namespace peertest {

class LinePeerProcess {
public:
    // argv[0] is a full path.
    explicit LinePeerProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        m_watch = kelo::AddFdWatch(m_out, 1 | 8 | 16, [this](int, unsigned) { return Read(); });
    }
    ~LinePeerProcess() {
        if (m_watch) kelo::RemoveFdWatch(m_watch);
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    LinePeerProcess(const LinePeerProcess&) = delete;
    LinePeerProcess& operator=(const LinePeerProcess&) = delete;

    bool Send(const std::string& command) {
        std::string bytes = command + "\n";
        return m_in >= 0 && write(m_in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Serves the calling thread's loop until a line equal to `line` has come (counting from the first
    // line, or from index `from`); false after timeoutMs, or without one (-1) after the test's own time
    // (kelo::test::TestDeadline).
    bool WaitLine(const std::string& line, int timeoutMs = -1, size_t from = 0) {
        return Pump([&] { return Find(line, from) != std::string::npos; }, timeoutMs);
    }
    // Waits for a line that starts with prefix; the whole line in *found.
    bool WaitPrefix(const std::string& prefix, std::string* found, int timeoutMs = -1, size_t from = 0) {
        return Pump(
            [&] {
                for (size_t i = from; i < m_lines.size(); ++i)
                    if (m_lines[i].rfind(prefix, 0) == 0) {
                        if (found) *found = m_lines[i];
                        return true;
                    }
                return false;
            },
            timeoutMs);
    }
    size_t Find(const std::string& line, size_t from = 0) const {
        for (size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i] == line) return i;
        return std::string::npos;
    }
    size_t Count(const std::string& line) const {
        return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    const std::vector<std::string>& Lines() const { return m_lines; }
    std::string AllLines() const {
        std::string all;
        for (const std::string& l : m_lines) all += l + "\n";
        return all;
    }
    // The number after "PORT " of the first line, 0 when it did not come.
    int WaitPort(int timeoutMs = -1) {
        std::string line;
        if (!WaitPrefix("PORT ", &line, timeoutMs)) return 0;
        return std::atoi(line.c_str() + 5);
    }

private:
    bool Pump(const std::function<bool()>& done, int timeoutMs) {
        return kelo::test::PumpUntil(done, timeoutMs, "the line peer's wait");
    }

    bool Read() {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n > 0) {
                m_buffer.append(chunk, static_cast<size_t>(n));
                size_t eol;
                while ((eol = m_buffer.find('\n')) != std::string::npos) {
                    m_lines.push_back(m_buffer.substr(0, eol));
                    m_buffer.erase(0, eol + 1);
                }
                continue;
            }
            if (n < 0 && errno == EAGAIN) return true;
            m_watch = 0;
            return false;
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    kelo::UINT_PTR m_watch = 0;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

// tests/peers/messageserver.py with its options; needs KELO_SOURCE_DIR.
inline std::vector<std::string> MessageServerArgv(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(KELO_SOURCE_DIR) + "/tests/peers/messageserver.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace peertest
