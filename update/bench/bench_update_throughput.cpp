// Downloads a 64 MiB package from the update-host peer through the update downloader, and the same file
// with the curl program, in the same run; prints the throughput ratio (goal: at least 0.9).

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "update/bench/UpdateBenchSupport.h"

using namespace updatebench;

namespace {

constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 5;

// Times the whole curl process, its start and exit included. Gives -1 when it cannot be started,
// exits with an error or leaves a file of another size; -f turns an HTTP error status into such an
// exit, so an error page is not timed as a download.
double CurlSeconds(const std::string& url, const std::string& out) {
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
    auto begin = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kSize) return -1;
    return seconds;
}

double DownloaderSeconds(const std::string& url, const std::string& out) {
    // With the last round's file gone, the size check below can only measure what this round
    // delivered.
    fs::remove(out);
    auto begin = Clock::now();
    bool done = Download(url, out);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return done && fs::file_size(out) == kSize ? seconds : -1;
}

}  // namespace

int main() {
    TempFolder temp("bench-update-throughput");
    updatetest::UpdateHost host(temp.path() / "host");
    if (!host.ok()) {
        fprintf(stderr, "the update-host peer did not start\n");
        return 1;
    }
    host.PutFile("/download/big.run", Pattern(kSize));
    std::string url = host.Url("/download/big.run");
    std::vector<double> curlTimes, ourTimes;
    // The two take turns within each round, so a slow spell of the machine weighs on both.
    for (int round = 0; round < kRounds; ++round) {
        double c = CurlSeconds(url, (temp.path() / "curl.out").string());
        double d = DownloaderSeconds(url, (temp.path() / "ours.out").string());
        if (c <= 0 || d <= 0) {
            fprintf(stderr, "a download failed (curl %.3f s, downloader %.3f s)\n", c, d);
            return 1;
        }
        curlTimes.push_back(c);
        ourTimes.push_back(d);
    }
    // Sorted, the element at index 5 / 2 = 2 is the median, which one slow round does not move.
    std::sort(curlTimes.begin(), curlTimes.end());
    std::sort(ourTimes.begin(), ourTimes.end());
    double c = curlTimes[kRounds / 2], d = ourTimes[kRounds / 2];
    double mib = kSize / 1048576.0;
    printf("download 64 MiB: update downloader %.1f MiB/s, curl %.1f MiB/s (medians of %d)\n", mib / d,
           mib / c, kRounds);
    // Time over time gives the throughput ratio: 0.50 s for curl and 0.40 s for the downloader
    // print 1.25, above 1 when the downloader is faster.
    printf("bench_update_throughput: ratio %.2f (goal 0.9)\n", c / d);
    return 0;
}
