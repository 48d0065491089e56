#pragma once
// What the benchmarks of the whole system share, beside the process figures of engine/bench: the pages'
// load reports, HTML widget packages, the client's window, and the programs they start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bench/BenchProcesses.h"
#include "foundation/XZip.h"
#include "platform/WindowFinder.h"
#include "tests/system/ClientProcess.h"

namespace kelo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Takes the load reports of pages (LoadReportScript): each HTTP request for /loaded is one, answered with
// an empty reply.
class LoadListener {
public:
    LoadListener() {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_socket, 16) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoadListener() {
        if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_socket >= 0) close(m_socket);
    }
    int Port() const { return m_port; }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_reports.size();
    }
    // When the report after the first `count` ones came; nothing when none came within a minute.
    std::optional<Clock::time_point> WaitReport(size_t count) {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_cv.wait_for(hold, std::chrono::seconds(60), [&] { return m_reports.size() > count; }))
            return std::nullopt;
        return m_reports[count];
    }

private:
    void Serve() {
        for (;;) {
            int connection = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::string head;
            char buffer[2048];
            pollfd wait{connection, POLLIN, 0};
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 &&
                   poll(&wait, 1, 5000) > 0) {
                ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            Clock::time_point arrived = Clock::now();
            static const char kReply[] =
                "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            send(connection, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            close(connection);
            if (head.rfind("GET /loaded", 0) != 0) continue;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_reports.push_back(arrived);
            }
            m_cv.notify_all();
        }
    }

    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Clock::time_point> m_reports;
};

// A script that reports the page's load event to a LoadListener at that port (never from a cache).
inline std::string LoadReportScript(int port) {
    return "<script>window.addEventListener('load',function(){new Image().src='http://127.0.0.1:" +
           std::to_string(port) + "/loaded?'+Date.now()+Math.random();});</script>";
}

// An HTML widget package of the page given; false when it could not be written.
inline bool WriteHtmlPackage(const fs::path& package, const std::string& id, const std::string& page,
                             int width, int height, const fs::path& work) {
    fs::create_directories(work);
    std::ofstream(work / "index.xml", std::ios::binary | std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget ID='" << id << "' Name='" << id
        << "' Version='1.1' type='html' StartupFile='index.html' OrigWidth='" << width << "' OrigHeight='"
        << height << "'><description>benchmark</description></DQWidget>\r\n";
    std::ofstream(work / "index.html", std::ios::binary | std::ios::trunc) << page;
    kelo::CXZipWriter writer;
    writer.SetPassword(kelo::GetPackagePassword().c_str());
    fs::create_directories(package.parent_path());
    return writer.AddFile((work / "index.xml").string(), "index.xml", 1) == 1 &&
           writer.AddFile((work / "index.html").string(), "index.html", 1) == 1 &&
           writer.Write(package.string(), 0) == 1;
}

// The client's published main window, once it is there; null when it did not come.
inline kelo::HWND FindClientWindow(systemtest::ClientProcess& client) {
    client.UseClientRuntimeFolder();
    kelo::HWND window = nullptr;
    WaitUntil(
        [&] {
            window = kelo::FindWindow("KeloFenwoClassWindow", nullptr);
            return window != nullptr || !client.Running();
        },
        std::chrono::seconds(30));
    return window;
}

// The processes started from that program file (those that ended meanwhile are left out).
inline std::vector<pid_t> ProcessesOf(const fs::path& program) {
    std::vector<pid_t> pids;
    for (pid_t pid : test::ProcessIds()) {
        std::error_code error;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe == program) pids.push_back(pid);
    }
    return pids;
}

inline long TreePssKb(pid_t root) {
    long total = 0;
    for (pid_t pid : ProcessTree(root)) total += PssKb(pid);
    return total;
}

// Whether the process still runs (a zombie does not).
inline bool Alive(pid_t pid) {
    std::string command, rest;
    return ReadStat(pid, command, rest) && !rest.empty() && rest[0] != 'Z';
}

// Ends the processes (gently, then for good) and waits until they are gone; reaps those that are ours.
inline void EndProcesses(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGTERM);
    auto gone = [&] {
        bool all = true;
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, WNOHANG);
            all &= !Alive(pid);
        }
        return all;
    };
    if (WaitUntil(gone, std::chrono::seconds(10))) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    WaitUntil(gone, std::chrono::seconds(10));
}

// Waits until the processes are gone (they were told to end), else ends them.
inline void AwaitEnd(const std::vector<pid_t>& pids) {
    auto gone = [&] {
        for (pid_t pid : pids)
            if (Alive(pid)) return false;
        return true;
    };
    if (!WaitUntil(gone, std::chrono::seconds(30))) EndProcesses(pids);
}

}  // namespace kelo::bench
