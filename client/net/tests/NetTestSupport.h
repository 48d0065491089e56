/*
 * Gives the transfer tests a folder to work in, a local HTTP or HTTPS server and a record of what
 * the downloader called back. A test passes Recorder::Ctx(k) as the context of a transfer; the
 * callbacks turn it back into k, file each report under that number and wake whoever waits. The
 * test waits for an event, for the end or for the freed context, and then reads copies of the
 * results. One mutex covers all the records, but not the public switches, which must be set before
 * the transfer starts.
 */
#pragma once
// Shared pieces of the transfer tests: the web-service peer as a child process, and a callback that
// records what a transfer reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/WebServiceProcess.h"
#include "tests/support/TestTime.h"

#include "client/net/HttpDownloader.h"

extern char** environ;

namespace nettest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own per test process and test.
class TempFolder {
public:
    // Whatever an earlier process with the same number left behind is removed first. Two folders
    // with the same tag in one process would be the same folder, and the second would empty the
    // first, so tags must differ while both are in use.
    explicit TempFolder(const std::string& tag) {
        m_path = fs::temp_directory_path() / ("kelo-net-" + tag + "-" + std::to_string(getpid()));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder() {
        // The form with an error code is used because a destructor must not throw when something
        // cannot be removed.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// tests/peers/webservice.py on a free port of 127.0.0.1, ended when this goes.
class WebServicePeer {
public:
    // With a certificate and key the peer speaks HTTPS.
    explicit WebServicePeer(const fs::path& state, const std::string& cert = {}, const std::string& key = {})
        : m_state((fs::create_directories(state), state)),
          m_scheme(cert.empty() ? "http" : "https"),
          m_process(Arguments(state, cert, key), 1),
          m_port(m_process.Port(0)) {}
    int port() const { return m_port; }
    std::string Url(const std::string& path) const {
        return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    const fs::path& state() const { return m_state; }
    // Reads the file again on each call, so it shows what the peer has logged so far. A log that
    // does not exist yet gives an empty list.
    std::vector<std::string> RequestLog() const {
        std::vector<std::string> lines;
        std::ifstream in(m_state / "requests.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // A plain GET of a page of the (HTTP) peer, read to its end; true when it answered 200.
    bool Get(const std::string& path) const {
        // Uses a bare socket and not the client's own code, so the result does not depend on what
        // is being tested.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            // With MSG_NOSIGNAL a peer that has already gone makes send fail; without it SIGPIPE
            // could end the whole test process.
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                // Reads until the peer closes or an error comes, so this blocks as long as the
                // peer keeps the connection open.
                for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    reply.append(buffer, size_t(n));
            }
        }
        if (fd >= 0) close(fd);
        // The match must be at the very start, so a 200 inside a page does not count. A failed
        // connection leaves the reply empty and gives false.
        return reply.rfind("HTTP/1.0 200", 0) == 0 || reply.rfind("HTTP/1.1 200", 0) == 0;
    }

private:
    static std::vector<std::string> Arguments(const fs::path& state, const std::string& cert,
                                              const std::string& key) {
        // Port 0 lets the system choose a free port, so several peers can run at once; the one
        // chosen is asked of the process afterwards.
        std::vector<std::string> words = {"--port", "0", "--state", state.string()};
        if (!cert.empty()) words.insert(words.end(), {"--tls-cert", cert, "--tls-key", key});
        return words;
    }

    // The order of these members matters, as they are initialized in it: the folder is created
    // first, the process is then started with it, and the port can only be asked once the process
    // exists.
    fs::path m_state;
    std::string m_scheme;
    peertest::WebServiceProcess m_process;
    int m_port = 0;
};

// A self-signed certificate for `name` (an IP address or a host name) made with the openssl program, as
// cert.pem and key.pem in `folder`.
inline bool MakeCertificate(const fs::path& folder, const std::string& name, bool ip) {
    // The name goes into the alternative names as an address or as a host name, since a verifier
    // compares each kind only with its own. Pass ip as true for something like 127.0.0.1.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                      " -addext subjectAltName=" + (ip ? "IP:" : "DNS:") + name + " -keyout '" +
                      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                      "' >/dev/null 2>&1";
    // Any other exit code gives false, also when the openssl program cannot be found. Its output
    // is dropped, so the test has to report the failure itself.
    return std::system(cmd.c_str()) == 0;
}

// The byte the peer's /blob/N sends at offset i.
inline char BlobByte(size_t i) {
    // The pattern runs from 0 to 250 and starts again: offset 250 gives 250, offset 251 gives 0.
    // As 251 does not divide the usual block sizes, a lost block shows: skipping 4096 bytes shifts
    // the pattern by 80.
    return static_cast<char>(i % 251);
}

struct HeaderCall {
    int index;
    // Tells a header that was not there (a null value) from one that was there but empty; both
    // leave value empty.
    bool present;
    std::string value;
};

// Records one or more transfers' reports; `context` is a small integer naming the transfer.
class Recorder : public IHttpDownloaderCallBack {
public:
    bool refuseHeader = false;
    bool refuseFirstData = false;
    bool refusePrepare = false;
    int method = 0;
    int targetKind = 0;
    uint64_t maxBytes = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    // The settings of the request are handed over here, without the lock, which is why they must
    // be in place before the transfer starts.
    bool OnPrepare(CHttpClient* client, CHttpDownloader* d, void*) override {
        d->SetTargetKind(targetKind);
        d->SetMaxBytes(maxBytes);
        d->SetRequestMethod(method);
        for (auto& [n, v] : fields) client->AddFormField(n, v);
        return !refusePrepare;
    }
    bool OnHeader(int index, const char* value, CHttpDownloader*, void* ctx) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_headers[Key(ctx)].push_back({index, value != nullptr, value ? value : ""});
        return !refuseHeader;
    }
    // Files the event under its transfer and keeps the counts of running transfers. Block events
    // also add to the body and to the progress, one entry per block, even when the event itself is
    // not listed again.
    void OnEvent(int type, int code, CHttpDownloader* d, void* ctx, void* data) override {
        std::lock_guard<std::mutex> hold(m_lock);
        int k = Key(ctx);
        auto& events = m_events[k];
        if (type == kEventBlock) {
            auto* block = static_cast<ReceivedBlock*>(data);
            m_bodies[k].append(block->data, block->count);
            m_progress[k].push_back(d->GetReceived());
            // Leaving without waking anyone is fine here: the event is already in the list, so no
            // wait for an event or an end could change its answer.
            if (!events.empty() && events.back() == kEventBlock) return;  // runs of blocks count once
        }
        if (type == kEventStarted) {
            ++m_active;
            m_maxActive = std::max(m_maxActive, m_active);
            m_startOrder.push_back(k);
        }
        // Relies on the final events being numbered from kEventComplete upwards, and on one of
        // them per transfer; a second would take one too many off m_active.
        if (type >= kEventComplete) {
            --m_active;
            m_codes[k] = code;
            m_endOrder.push_back(k);
            // Kept now, because the test may ask after the downloader has gone.
            m_contentLength[k] = d->GetContentLength();
        }
        events.push_back(type);
        m_cv.notify_all();
    }
    bool OnFirstData(ReceivedBlock*, CHttpDownloader*, void* ctx) override {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_firstData[Key(ctx)];
        return !refuseFirstData;
    }
    // Counts instead of setting a flag, so a test can see a context that was freed twice. It is
    // apart from the end of the transfer and has a wait of its own.
    void OnFreeContext(CHttpDownloader*, void* ctx) override {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_freed[Key(ctx)];
        m_cv.notify_all();
    }

    // Waits until the transfer sent one of the final events; false on time-out. The waits take the test's
    // own time unless given a limit (tests/support/TestTime.h).
    bool WaitEnd(int k, std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold, [&] { return Ended(k); }, limit, "WaitEnd");
    }
    bool WaitEvent(int k, int type, std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold,
            [&] {
                // Looking up an unknown number creates an empty entry, so a test may wait for a
                // transfer that has not reported anything yet.
                auto& e = m_events[k];
                return std::find(e.begin(), e.end(), type) != e.end();
            },
            limit, "WaitEvent");
    }
    bool WaitFreed(int k, std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_cv, hold, [&] { return m_freed[k] > 0; }, limit, "WaitFreed");
    }
    // Returns a copy made under the lock, as the other getters do, so the test can look at it
    // while transfers are still reporting.
    std::vector<int> Events(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events[k];
    }
    int Code(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_codes[k];
    }
    std::string Body(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_bodies[k];
    }
    std::vector<uint64_t> Progress(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_progress[k];
    }
    std::vector<HeaderCall> Headers(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_headers[k];
    }
    int FirstDataCalls(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_firstData[k];
    }
    int Freed(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_freed[k];
    }
    int64_t ContentLength(int k) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_contentLength[k];
    }
    // The highest number of transfers between start and end at one time. Starts of 1 and 2, the
    // end of 1 and the start of 3 give 2, not 3.
    int MaxActive() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_maxActive;
    }
    std::vector<int> StartOrder() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_startOrder;
    }
    std::vector<int> EndOrder() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_endOrder;
    }

    // The number itself travels as the pointer value. There is nothing behind it to read or to
    // free, and 0 gives a null context.
    static void* Ctx(int k) { return reinterpret_cast<void*>(static_cast<intptr_t>(k)); }

private:
    static int Key(void* ctx) { return static_cast<int>(reinterpret_cast<intptr_t>(ctx)); }
    // Call it with m_lock held. Only the last event is looked at, so a transfer that starts again
    // under the same number counts as running again.
    bool Ended(int k) {
        auto& e = m_events[k];
        return !e.empty() && e.back() >= kEventComplete;
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<int, std::vector<int>> m_events;
    std::map<int, int> m_codes;
    std::map<int, std::string> m_bodies;
    std::map<int, std::vector<uint64_t>> m_progress;
    std::map<int, std::vector<HeaderCall>> m_headers;
    std::map<int, int> m_firstData;
    std::map<int, int> m_freed;
    std::map<int, int64_t> m_contentLength;
    int m_active = 0;
    int m_maxActive = 0;
    std::vector<int> m_startOrder;
    std::vector<int> m_endOrder;
};

}  // namespace nettest
