#pragma once
// tests/peers/webservice.py (or another peer script of the folder that prints its ports the same way, such
// as updatehost.py) as a child process: started with its arguments, it prints one port per listener it
// opened, which the caller reads. Header-only; needs KELO_SOURCE_DIR.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace peertest {

class WebServiceProcess {
public:
    // `arguments` follow the script's name; `listeners` is how many port lines to read.
    WebServiceProcess(const std::vector<std::string>& arguments, int listeners,
                      const std::string& script = "webservice.py") {
        int out[2];
        // Close-on-exec: the peer gets its end as its output only, and nothing else the test starts gets
        // either.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = {"python3", std::string(KELO_SOURCE_DIR) + "/tests/peers/" + script};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        for (int i = 0; f && i < listeners && fgets(line, sizeof line, f); ++i) m_ports.push_back(atoi(line));
        if (f) fclose(f);
    }
    ~WebServiceProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    WebServiceProcess(const WebServiceProcess&) = delete;
    WebServiceProcess& operator=(const WebServiceProcess&) = delete;

    // The port of listener i, 0 when it did not start.
    int Port(size_t i) const { return i < m_ports.size() ? m_ports[i] : 0; }

    // Asks listener i for the path (a plain GET, as /release/TAG) and reads the answer to its end; false
    // when there was none.
    bool Get(const std::string& path, size_t i = 0) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(Port(i)));
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        bool answered =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        char buffer[4096];
        ssize_t got = 0;
        size_t total = 0;
        while (answered && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<size_t>(got);
        if (fd >= 0) close(fd);
        return answered && got == 0 && total > 0;
    }

private:
    pid_t m_pid = -1;
    std::vector<int> m_ports;
};

}  // namespace peertest
