// Downloads a 64 MiB package from the web-service peer through the download queue, and the same file
// with the curl program, in the same run, alternating; the last line is the throughput ratio (queue/curl).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "client/net/HttpDownloadQueue.h"
#include "client/net/tests/NetTestSupport.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

// Both downloads must deliver exactly this many bytes: 64 << 20 is 67108864. A shorter file or
// count is treated as a failed download.
constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 5;

// Turns the queue's callbacks, which arrive on the queue's threads, into one blocking call for
// main. A single instance serves all rounds, so each round has to run Reset, then Add and Run,
// then Wait. The lock guards the three result fields.
class Waiter : public IHttpDownloaderCallBack {
public:
    bool OnPrepare(CHttpClient*, CHttpDownloader*, void*) override { return true; }
    bool OnHeader(int, const char*, CHttpDownloader*, void*) override { return true; }
    void OnEvent(int type, int, CHttpDownloader* d, void*, void*) override {
        // This relies on the numeric order of the event codes: those below kEventComplete report
        // progress, while that one and those above it end the transfer. Whether the end was a
        // success is decided later, in QueueSeconds.
        if (type < kEventComplete) return;
        std::lock_guard<std::mutex> hold(m_lock);
        m_lastType = type;
        m_received = d->GetReceived();
        m_done = true;
        m_cv.notify_all();
    }
    bool OnFirstData(ReceivedBlock*, CHttpDownloader*, void*) override { return true; }
    void OnFreeContext(CHttpDownloader*, void*) override {}

    // Has to run before the transfer is added. With m_done still true from the last round, Wait
    // would return at once with the old type and size. Those two fields may stay stale, since Wait
    // reads them only after m_done is set again.
    void Reset() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_done = false;
    }
    int Wait(uint64_t* received) {
        std::unique_lock<std::mutex> hold(m_lock);
        // The predicate also covers a transfer that ended before Wait was called, when the
        // notification has already passed. After two minutes the result is -1 and *received is
        // left alone.
        if (!m_cv.wait_for(hold, std::chrono::minutes(2), [&] { return m_done; })) return -1;
        *received = m_received;
        return m_lastType;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_lastType = 0;
    uint64_t m_received = 0;
};

// Adds user and system time. For example, 1 s 500000 us of user time and 0 s 250000 us of system
// time give 1.75.
double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time, and in cpu the processor time the curl program used.
double CurlSeconds(const std::string& url, const std::string& out, double& cpu) {
    // With -f curl exits with an error on an HTTP failure instead of saving the error page as if
    // it were the package; -s keeps its progress meter out of the output.
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
    auto begin = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills in the usage of that child alone, so earlier rounds do not
    // add to the figure.
    wait4(pid, &status, 0, &usage);
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    cpu = CpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kSize) return -1;
    return s;
}

// Wall time, and in cpu the processor time this process used meanwhile (the queue's threads).
double QueueSeconds(CHttpDownloadQueue& queue, Waiter& waiter, const std::string& url, const std::string& out,
                    double& cpu) {
    waiter.Reset();
    rusage before{}, after{};
    // RUSAGE_SELF covers every thread of this process but not its children, so the curl runs stay
    // out of the queue's figure.
    getrusage(RUSAGE_SELF, &before);
    auto begin = Clock::now();
    if (queue.Add(url.c_str(), out.c_str(), &waiter, nullptr) < 0 || !queue.Run()) return -1;
    uint64_t received = 0;
    int type = waiter.Wait(&received);
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    getrusage(RUSAGE_SELF, &after);
    cpu = CpuSeconds(after) - CpuSeconds(before);
    // A wait that ran out gives type -1 and fails here as well, so a returned time always belongs
    // to a complete transfer of the full size.
    if (type != kEventComplete || received != kSize) return -1;
    return s;
}

}  // namespace

int main() {
    TempFolder temp("bench-download");
    fs::create_directories(temp.path() / "peer" / "files");
    {
        std::string block(1 << 20, '\0');
        // A fixed pattern makes the package the same on every run. Byte 1 is 7919 >> 3 = 989,
        // which keeps its low eight bits, 221; byte 2 is 15838 >> 3 = 1979, which becomes 187.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
        // The enclosing block closes the stream, and so flushes the file, before the peer starts
        // serving it.
        std::ofstream out(temp.path() / "peer" / "files" / "big.fenwo", std::ios::binary);
        for (size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), block.size());
    }
    WebServicePeer peer(temp.path() / "peer");
    if (peer.port() <= 0) {
        printf("bench_download: the web-service peer did not start; no ratio\n");
        return 1;
    }
    std::string url = peer.Url("/files/big.fenwo");

    CHttpDownloadQueue queue;
    Waiter waiter;
    std::vector<double> curlTimes, queueTimes, curlCpu, queueCpu;
    for (int round = 0; round < kRounds; ++round) {
        double cc = 0, qc = 0;
        double c = CurlSeconds(url, (temp.path() / "curl.out").string(), cc);
        double q = QueueSeconds(queue, waiter, url, (temp.path() / "queue.out").string(), qc);
        if (c <= 0 || q <= 0) {
            printf("bench_download: a download failed (curl %.3f s, queue %.3f s); no ratio\n", c, q);
            return 1;
        }
        curlTimes.push_back(c);
        queueTimes.push_back(q);
        curlCpu.push_back(cc);
        queueCpu.push_back(qc);
    }
    // Each list is sorted on its own, so the median times and the median processor times may come
    // from different rounds. Index kRounds / 2 is 2, the third of five values; an even kRounds
    // would have no single middle value.
    for (auto* v : {&curlTimes, &queueTimes, &curlCpu, &queueCpu}) std::sort(v->begin(), v->end());
    double c = curlTimes[kRounds / 2], q = queueTimes[kRounds / 2];
    double mb = kSize / 1048576.0;
    printf("download 64 MiB: queue %.1f MiB/s, curl %.1f MiB/s (medians of %d)\n", mb / q, mb / c, kRounds);
    printf("processor time: queue %.0f ms, curl %.0f ms (medians; the time the user waits is the ratio)\n",
           queueCpu[kRounds / 2] * 1000, curlCpu[kRounds / 2] * 1000);
    // The waiter is declared after the queue and is destroyed before it, so the queue is stopped
    // while the waiter still exists.
    queue.StopAll();
    // Both sides moved the same number of bytes, so the throughput ratio is the inverse ratio of
    // the times: curl at 0.45 s and the queue at 0.50 s give 0.90.
    printf("bench_download: ratio %.2f (goal >= 0.90)\n", c / q);
    return 0;
}
