// Windows reachable from other processes: one Unix-domain socket per published window, a listener thread
// per process, one short-lived thread per connection.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/BoundedFile.h"
#include "platform/MessageWindow.h"
#include "platform/RuntimeFolder.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"
#include "platform/WindowFinder.h"
#include "platform/internal/WindowCore.h"

namespace kelo {
namespace detail {
namespace {

// Requests and answers both begin with this number. Serve drops a request without it, and Exchange
// counts an answer without it as a failure.
constexpr std::uint32_t kMagic = 0x4B4C5731;  // "KLW1"
// The low 8 bits of Request::op hold the operation and the flag sits above them, so a WM_COPYDATA
// send travels as 0x101. Serve takes it apart with the mask 0xFF.
constexpr std::uint32_t kOpSend = 1;
constexpr std::uint32_t kOpPost = 2;
constexpr std::uint32_t kFlagCopyData = 0x100;  // lParam was a COPYDATASTRUCT: kind and bytes follow
// Stands for "no time limit" in Request::timeoutMs, so RemoteSend caps real limits one below it.
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr int kRequestReadMs = 5000;
// Counts accepted connections until they are closed, those still queued for a server included.
constexpr int kMaxConnections = 32;
// Server threads kept waiting for calls; more are made while calls overlap.
constexpr int kKeptServers = 2;

enum Status : std::uint32_t { kOk = 0, kNoWindow = 1, kRefused = 2, kFailed = 3 };

// Sent as raw bytes. Both ends run on the same machine, so the byte order needs no conversion, but
// both must agree on the layout. The fields fill it without padding: four of 4 bytes, three of 8
// and two of 4 make 48.
struct Request {
    std::uint32_t magic;
    std::uint32_t op;
    std::uint32_t serial;
    std::uint32_t msg;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::uint64_t copyKind;
    std::uint32_t dataLength;
    std::uint32_t timeoutMs;
};
static_assert(sizeof(Request) == 48);

struct Answer {
    std::uint32_t magic;
    std::uint32_t status;
    std::int64_t result;
};
static_assert(sizeof(Answer) == 16);

// Process 4242 with window 7 gives "w-4242-7". The socket, the info file and its temporary file
// add their own endings to this name.
std::string BaseName(std::uint32_t pid, std::uint32_t serial) {
    return "w-" + std::to_string(pid) + "-" + std::to_string(serial);
}

// Accepts only the exact name BaseName would produce, since EnumWindows may delete files by the
// numbers found here. "w-012-3.info" scans as 12 and 3, but rebuilding gives "w-12-3.info", so it
// is rejected. The outputs are meaningful only when this returns true.
bool ParseBaseName(const std::string& name, std::uint32_t& pid, std::uint32_t& serial) {
    unsigned long p = 0, s = 0;
    char tail[8] = {};
    if (sscanf(name.c_str(), "w-%lu-%lu.%7s", &p, &s, tail) != 3 || strcmp(tail, "info") != 0) return false;
    if (p == 0 || p > 0xFFFFFFFFul || s == 0 || s > 0xFFFFFFFFul) return false;
    pid = static_cast<std::uint32_t>(p);
    serial = static_cast<std::uint32_t>(s);
    return name == BaseName(pid, serial) + ".info";
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux, and one must stay zero as the terminator, so 107 characters
    // is the longest path that fits.
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Writes a temporary file and renames it over the info file. A rename replaces the name in one
// step, so a reader finds the old content or the new, never half of it. When a step fails, the
// previous info file stays as it was.
bool WriteInfo(const std::string& folder, const std::string& base, const std::string& className,
               const std::string& title) {
    std::string data = className;
    data += '\0';
    data += title;
    data += '\0';
    std::string temp = folder + base + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    if (ok) ok = rename(temp.c_str(), (folder + base + ".info").c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Expects the class name and the title, each ended by a zero byte, as WriteInfo stores them. Both
// must fit in the first 4096 bytes, otherwise the second zero is not found and the read fails.
// Either output pointer may be null.
bool ReadInfo(const std::string& path, std::string* className, std::string* title) {
    std::string data;
    if (ReadFileHead(path, 4096, data) != 0 || data.empty()) return false;
    size_t first = data.find('\0');
    if (first == std::string::npos) return false;
    size_t second = data.find('\0', first + 1);
    if (second == std::string::npos) return false;
    if (className) *className = data.substr(0, first);
    if (title) *title = data.substr(first + 1, second - first - 1);
    return true;
}

bool ProcessAlive(std::uint32_t pid) {
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means it does exist
    // but may not be signalled by this user, so it still counts as alive.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The kernel supplies the peer's credentials, so they do not depend on anything the peer sends.
// Both directions use this: the listener checks its callers, and Connect checks the process that
// owns the socket.
bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

// Reads or writes exactly size bytes before the deadline.
bool ReadAll(int fd, void* data, size_t size, std::int64_t deadline) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd waiter{fd, POLLIN, 0};
        // A negative deadline waits without limit. A deadline already past gives 0, so data that
        // has arrived can still be read but nothing is waited for.
        int left = deadline < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
        int ready = poll(&waiter, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // The accepted sockets are blocking ones. MSG_DONTWAIT keeps a false readiness report from
        // poll from holding the thread beyond the deadline.
        ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A return of 0 means the peer closed before all bytes came, which is a failure even if
        // some were already copied.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size, std::int64_t deadline) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        pollfd waiter{fd, POLLOUT, 0};
        int left = deadline < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
        int ready = poll(&waiter, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Without MSG_NOSIGNAL, writing to a peer that has already closed would raise SIGPIPE,
        // which by default ends the process. Here it becomes an ordinary false.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The listener: every published window's listening socket, watched by one thread.
class Listener {
public:
    static Listener& Get() {
        static Listener* instance = new Listener();  // lives until the process ends
        return *instance;
    }

    bool Add(std::uint32_t serial, int fd) {
        std::lock_guard<std::mutex> hold(m_lock);
        // The first published window starts the thread and registers the exit handler. m_started
        // is set last, so after a failed pipe2 the next call tries again. The new thread needs
        // m_lock for its first pass and therefore already sees the socket added below.
        if (!m_started) {
            if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
            std::thread([this] { Run(); }).detach();
            std::atexit(WaitForAnswers);
            m_started = true;
        }
        m_sockets[fd] = serial;
        Poke();
        return true;
    }

    void Remove(std::uint32_t serial) {
        std::lock_guard<std::mutex> hold(m_lock);
        // The map is keyed by descriptor, so the serial has to be searched for. A serial that is
        // not listed changes nothing.
        for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
            if (it->second == serial) {
                m_closing.push_back(it->first);  // closed by the listener thread, which may be polling it
                m_sockets.erase(it);
                Poke();
                return;
            }
        }
    }

private:
    // A send whose handler ends the process (WM_CLIENT_QUIT, WM_CLOSE) must still get its answer out
    // before the process is gone; bounded, since a slow peer may hold a connection open.
    static void WaitForAnswers() {
        // m_active includes calls still in the queue, so they share this one second with those
        // being served.
        std::int64_t deadline = NowMs() + 1000;
        while (Get().m_active.load() > 0 && NowMs() < deadline) usleep(2000);
    }

    void Poke() {
        char c = 1;
        // The pipe does not block. If it is full the write fails, which does no harm: the unread
        // bytes already make the listener's poll return.
        ssize_t ignored = write(m_wake[1], &c, 1);
        (void)ignored;
    }

    void Run() {
        NameThisThread("window-ipc");
        sigset_t blocked;
        sigfillset(&blocked);
        // Signals meant for the process are thus handled on other threads. The server threads are
        // created from this thread in Dispatch and inherit the same mask.
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        std::vector<pollfd> fds;
        std::vector<std::uint32_t> serials;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // Descriptors are closed here, between two polls. Closing one elsewhere would free
                // its number for reuse while poll or accept4 still works from the old list.
                for (int fd : m_closing) close(fd);
                m_closing.clear();
                // fds and serials run in parallel, with the wake pipe at index 0 and sockets from
                // 1 on. They are copies, so poll can wait without m_lock and Add and Remove are
                // not held up.
                fds.assign(1, pollfd{m_wake[0], POLLIN, 0});
                serials.assign(1, 0);
                for (auto& [fd, serial] : m_sockets) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                    serials.push_back(serial);
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char buf[64];
                // Empties the pipe until the read would block. Bytes left in it would make the
                // next poll return at once, again and again.
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // The window may have been removed since the list was copied. Its socket is still
                // open then, and Serve answers such a call with kNoWindow.
                int connection = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                // A refused caller gets no Answer, only a closed connection, so its Exchange
                // returns false.
                if (!PeerIsUs(connection) || m_active.load() >= kMaxConnections) {
                    Trace("window %u: connection refused", serials[i]);
                    close(connection);
                    continue;
                }
                // Counted before the call is queued, because Dispatch compares this count with the
                // queue and a server lowers it after closing the connection.
                ++m_active;
                Dispatch(connection, serials[i]);
            }
        }
    }

    // Calls are served by threads that then wait for the next call: a thread made and ended for every
    // call cost more than all else an idle client did (the engine asks it every 10 s whether it runs).
    void Dispatch(int connection, std::uint32_t serial) {
        std::lock_guard<std::mutex> hold(m_lock);
        // Each queued call already has a waiting server woken for it, or a server being made.
        const bool serverFree = m_idleServers > static_cast<int>(m_calls.size());
        // With 2 idle servers and 1 call queued, one server is still unclaimed and is woken. With
        // 2 idle and 2 queued, both are spoken for and a new thread is made.
        m_calls.emplace_back(connection, serial);
        if (serverFree) {
            m_callWaiting.notify_one();
            return;
        }
        try {
            std::thread([this] { ServeCalls(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: a busy server takes the call when it is done; with none, it is refused.
            if (m_idleServers == 0 && m_active.load() == static_cast<int>(m_calls.size())) {
                // m_active covers queued and running calls, so when it equals the queue length no
                // server is running one. With a single queued call and a count of 1, for example,
                // nobody would come back for it.
                close(m_calls.back().first);
                m_calls.pop_back();
                --m_active;
            }
        }
    }

    void ServeCalls() {
        NameThisThread("window-ipc-call");
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            if (m_calls.empty()) {
                // A server that finds no work stays only while fewer than kKeptServers others are
                // waiting. Extra threads made for a burst end this way.
                if (m_idleServers >= kKeptServers) return;
                ++m_idleServers;
                m_callWaiting.wait(hold, [this] { return !m_calls.empty(); });
                --m_idleServers;
            }
            auto [connection, serial] = m_calls.front();
            m_calls.pop_front();
            // The handler may take long, and the listener needs the lock to queue further calls.
            hold.unlock();
            Serve(connection, serial);
            close(connection);
            // Lowered only after the answer is written and the connection closed, because
            // WaitForAnswers takes 0 to mean that nothing is left to send.
            --m_active;
            hold.lock();
        }
    }

    static void Serve(int fd, std::uint32_t serial) {
        Request request{};
        // One deadline covers header and payload together, so a peer sending slowly cannot occupy
        // a server for more than 5 seconds while its request is read.
        std::int64_t deadline = NowMs() + kRequestReadMs;
        if (!ReadAll(fd, &request, sizeof request, deadline) || request.magic != kMagic) return;
        Answer answer{kMagic, kFailed, 0};
        std::vector<char> data;
        std::uint32_t op = request.op & 0xFF;
        bool copyData = (request.op & kFlagCopyData) != 0;
        // Checked before the buffer is sized, so a length claimed by the peer can make this
        // process allocate 1 MiB at most. Bytes are accepted only along with the copy-data flag.
        if (request.dataLength > kMaxCopyDataBytes || (request.dataLength && !copyData) ||
            (op != kOpSend && op != kOpPost)) {
            answer.status = kRefused;
            WriteAll(fd, &answer, sizeof answer, NowMs() + kRequestReadMs);
            return;
        }
        data.resize(request.dataLength);
        if (request.dataLength && !ReadAll(fd, data.data(), data.size(), deadline)) return;
        HWND hwnd = MakeHwnd(static_cast<std::uint32_t>(getpid()), serial);
        // The serial in the request must be that of the socket it came in on, so a window is
        // reached only through its own socket.
        if (request.serial != serial || !LocalWindowExists(serial)) {
            answer.status = kNoWindow;
        } else if (!LocalRemoteAllowed(serial, request.msg) || (copyData != (request.msg == WM_COPYDATA))) {
            answer.status = kRefused;
        } else if (op == kOpPost) {
            if (request.msg == WM_COPYDATA) {
                // Refused even where the window allows the message from outside.
                answer.status = kRefused;  // its record lives only as long as a send
            } else {
                // Answered before it is queued: the message may end the receiving process at once.
                answer.status = kOk;
                WriteAll(fd, &answer, sizeof answer, NowMs() + kRequestReadMs);
                PostMessage(hwnd, request.msg, static_cast<WPARAM>(request.wParam),
                            static_cast<LPARAM>(request.lParam));
                return;
            }
        } else {
            COPYDATASTRUCT copy;
            LPARAM lParam = static_cast<LPARAM>(request.lParam);
            if (copyData) {
                // The sender's pointer means nothing in this process, so the record is rebuilt
                // around the received bytes. Record and bytes belong to this call and are gone
                // once Serve returns; an empty payload gives a null lpData.
                copy.dwData = static_cast<ULONG_PTR>(request.copyKind);
                copy.cbData = request.dataLength;
                copy.lpData = data.empty() ? nullptr : data.data();
                lParam = reinterpret_cast<LPARAM>(&copy);
            }
            LRESULT result = 0;
            bool ok = request.timeoutMs == kNoTimeout
                          ? SendMessageTimeout(hwnd, request.msg, static_cast<WPARAM>(request.wParam), lParam,
                                               SMTO_NORMAL, 0xFFFFFFFFu, &result)
                          : SendMessageTimeout(hwnd, request.msg, static_cast<WPARAM>(request.wParam), lParam,
                                               SMTO_NORMAL, request.timeoutMs, &result);
            answer.status = ok ? kOk : kFailed;
            answer.result = result;
        }
        WriteAll(fd, &answer, sizeof answer, NowMs() + kRequestReadMs);
    }

    // Guards m_started, m_sockets, m_closing, m_calls and m_idleServers. m_active is atomic
    // because it is also read and changed without the lock.
    std::mutex m_lock;
    bool m_started = false;
    // Read end first, write end second. Set once, before the listener thread starts.
    int m_wake[2] = {-1, -1};
    // Listening descriptor to window serial.
    std::map<int, std::uint32_t> m_sockets;
    std::vector<int> m_closing;
    std::atomic<int> m_active{0};
    std::deque<std::pair<int, std::uint32_t>> m_calls;  // accepted, not yet taken by a server
    std::condition_variable m_callWaiting;
    // Includes servers already notified but not yet awake, which is why Dispatch compares it with
    // the queue length rather than with 0.
    int m_idleServers = 0;
};

// Returns a connected non-blocking socket that the caller must close, or -1. A Unix-domain connect
// succeeds or fails at once here; a full backlog is a failure, not a wait.
int Connect(HWND hwnd) {
    std::string folder = GetRuntimeFolder();
    if (folder.empty()) return -1;
    sockaddr_un address;
    if (!FillAddress(folder + BaseName(HwndProcessId(hwnd), HwndSerial(hwnd)) + ".sock", address)) return -1;
    // Non-blocking: a stopped process with a full backlog must not hold the caller past its time-out.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !PeerIsUs(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection carries one request and one answer. A negative timeoutMs means no limit. False
// covers every failure of the transport, while a refusal by the other side returns true with its
// reason in answer.status.
bool Exchange(HWND hwnd, Request& request, const void* data, std::int64_t timeoutMs, bool serveSends,
              Answer& answer) {
    int fd = Connect(hwnd);
    if (fd < 0) return false;
    std::int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    bool ok = WriteAll(fd, &request, sizeof request, deadline) &&
              (request.dataLength == 0 || WriteAll(fd, data, request.dataLength, deadline));
    // While the other side works, this thread still answers sends addressed to it.
    if (ok) ok = WaitFdServingSends(fd, POLLIN, deadline, serveSends) == 1;
    // Once the answer has begun to arrive, reading it gets at least 100 ms. If it shows up 1 ms
    // before the deadline, it is not lost to that last millisecond.
    if (ok) ok = ReadAll(fd, &answer, sizeof answer, deadline < 0 ? -1 : std::max(deadline, NowMs() + 100));
    close(fd);
    return ok && answer.magic == kMagic;
}

}  // namespace

// Either the window ends up fully published or its files are removed again. Path, socket,
// permissions, listening and registration come in that order, and the first failure skips the
// rest.
bool PublishWindow(std::uint32_t serial, const std::string& className, const std::string& title) {
    std::string folder = GetRuntimeFolder();
    if (folder.empty()) return false;
    std::string base = BaseName(static_cast<std::uint32_t>(getpid()), serial);
    std::string socketPath = folder + base + ".sock";
    sockaddr_un address;
    if (!FillAddress(socketPath, address)) {
        Trace("runtime folder path too long for a socket: %s", folder.c_str());
        return false;
    }
    // A socket file left by an earlier process with the same id would make bind fail, as bind does
    // not replace an existing name.
    unlink(socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chmod(socketPath.c_str(), 0600) == 0 && listen(fd, 64) == 0 && Listener::Get().Add(serial, fd);
    // The info file makes the window visible to others: only once its socket takes connections.
    if (ok && !WriteInfo(folder, base, className, title)) {
        Listener::Get().Remove(serial);  // the listener closes fd
        // The descriptor now belongs to the listener, so the cleanup below must not close it a
        // second time.
        fd = -1;
        ok = false;
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        unlink(socketPath.c_str());
        unlink((folder + base + ".info").c_str());
    }
    return ok;
}

// The whole file is rewritten, which is why the unchanged class name has to be passed too. If
// writing fails, others keep seeing the old title.
void UpdatePublishedTitle(std::uint32_t serial, const std::string& className, const std::string& title) {
    std::string folder = GetRuntimeFolder();
    if (!folder.empty())
        WriteInfo(folder, BaseName(static_cast<std::uint32_t>(getpid()), serial), className, title);
}

void UnpublishWindow(std::uint32_t serial) {
    std::string folder = GetRuntimeFolder();
    std::string base = BaseName(static_cast<std::uint32_t>(getpid()), serial);
    if (!folder.empty()) {
        // The info file goes first, so that enumeration stops finding the window before its socket
        // disappears.
        unlink((folder + base + ".info").c_str());
        unlink((folder + base + ".sock").c_str());
    }
    Listener::Get().Remove(serial);
}

// False stands for any failure: no such window, a refusal, a time-out or a bad record. *result is
// written only on success.
bool RemoteSend(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, std::int64_t timeoutMs,
                LRESULT* result) {
    Request request{};
    request.magic = kMagic;
    request.op = kOpSend;
    request.serial = HwndSerial(hwnd);
    request.msg = msg;
    request.wParam = wParam;
    // A limit of exactly 0xFFFFFFFF ms would read as kNoTimeout on the other side, so larger
    // values are cut to 0xFFFFFFFE.
    request.timeoutMs = timeoutMs < 0
                            ? kNoTimeout
                            : static_cast<std::uint32_t>(std::min<std::int64_t>(timeoutMs, 0xFFFFFFFEll));
    const void* data = nullptr;
    if (msg == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // Applies the receiver's size limit before connecting, and rejects a record that claims
        // bytes but has no pointer to them.
        if (!copy || copy->cbData > kMaxCopyDataBytes || (copy->cbData && !copy->lpData)) return false;
        request.op |= kFlagCopyData;
        request.copyKind = copy->dwData;
        request.dataLength = copy->cbData;
        data = copy->lpData;
    } else {
        request.lParam = lParam;
    }
    Answer answer{};
    if (!Exchange(hwnd, request, data, timeoutMs, (flags & SMTO_BLOCK) == 0, answer) || answer.status != kOk)
        return false;
    *result = static_cast<LRESULT>(answer.result);
    return true;
}

// True means that the other process accepted the message, not that it has handled it, since Serve
// answers before posting. Without SMTO flags to go by, the wait for that answer serves no incoming
// sends.
bool RemotePost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COPYDATA) return false;
    Request request{};
    request.magic = kMagic;
    request.op = kOpPost;
    request.serial = HwndSerial(hwnd);
    request.msg = msg;
    request.wParam = wParam;
    request.lParam = lParam;
    // Serve does not use this field for a post; the limit that counts is the one given to Exchange
    // below.
    request.timeoutMs = kRequestReadMs;
    Answer answer{};
    return Exchange(hwnd, request, nullptr, kRequestReadMs, false, answer) && answer.status == kOk;
}

// The process is checked first because an info file can outlive the process that wrote it.
bool RemoteWindowInfo(HWND hwnd, std::string* className, std::string* title) {
    std::string folder = GetRuntimeFolder();
    if (folder.empty() || !ProcessAlive(HwndProcessId(hwnd))) return false;
    return ReadInfo(folder + BaseName(HwndProcessId(hwnd), HwndSerial(hwnd)) + ".info", className, title);
}

}  // namespace detail

bool EnumWindows(const std::function<bool(HWND)>& callback) {
    std::string folder = GetRuntimeFolder();
    if (folder.empty()) return true;
    // Handles are collected first and the callback runs after the folder is closed, so what it
    // does to windows cannot disturb the directory scan.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir)) {
            std::uint32_t pid, serial;
            if (!detail::ParseBaseName(item->d_name, pid, serial)) continue;
            std::string base = folder + detail::BaseName(pid, serial);
            if (!detail::ProcessAlive(pid)) {  // left behind by a process that ended without cleaning up
                unlink((base + ".info").c_str());
                unlink((base + ".sock").c_str());
                continue;
            }
            struct stat st {};
            // lstat does not follow links, so only a real socket under that name counts. An info
            // file without one is passed over but left in place.
            if (lstat((base + ".sock").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            found.emplace_back(pid, serial);
        }
        closedir(dir);
    }
    // Orders by process id, then serial, as numbers: 9 comes before 12. FindWindow therefore picks
    // the lowest match among those present.
    std::sort(found.begin(), found.end());
    for (auto& [pid, serial] : found)
        if (!callback(MakeHwnd(pid, serial))) return false;
    return true;
}

HWND FindWindow(const char* className, const char* title) {
    HWND match = nullptr;
    EnumWindows([&](HWND hwnd) {
        std::string cls, text;
        // A window may vanish between listing and reading. It is skipped, and returning true lets
        // the search go on.
        if (!GetClassName(hwnd, cls) || !GetWindowText(hwnd, text)) return true;
        if ((className && cls != className) || (title && text != title)) return true;
        match = hwnd;
        return false;
    });
    return match;
}

}  // namespace kelo
