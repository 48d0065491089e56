// Resume after a kill: a process of its own downloads a 32 MiB package from the update-host peer and is
// killed halfway; a new downloader resumes from the partial file it left. The peer counts the bytes it sent
// for the resumed request; they are compared with the bytes that were missing (goal: equal, ratio 1.00),
// and the result must be the whole file.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cinttypes>
#include <regex>

#include "platform/ProgramPath.h"
#include "update/bench/UpdateBenchSupport.h"

using namespace updatebench;

namespace {

constexpr size_t kSize = 32u << 20;

}  // namespace

int main(int argc, char** argv) {
    // The process that is killed: downloads slowly until it is.
    if (argc == 4 && std::string(argv[1]) == "--download") return Download(argv[2], argv[3], 1) ? 0 : 1;

    TempFolder temp("bench-update-resume");
    updatetest::UpdateHost host(temp.path() / "host");
    if (!host.ok()) {
        fprintf(stderr, "the update-host peer did not start\n");
        return 1;
    }
    const std::string file = Pattern(kSize);
    host.PutFile("/download/big.run", file);
    const std::string url = host.Url("/download/big.run");
    const std::string target = (temp.path() / "big.run").string();
    const std::string partial = target + ".zqd";

    std::string self = kelo::GetProgramPath();
    const char* childArgv[] = {self.c_str(), "--download", url.c_str(), target.c_str(), nullptr};
    pid_t child;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(childArgv), environ) != 0) {
        fprintf(stderr, "cannot start the downloading process\n");
        return 1;
    }
    auto deadline = Clock::now() + std::chrono::seconds(120);
    std::error_code error;
    auto size = [&] {
        uintmax_t n = fs::file_size(partial, error);
        return error ? 0 : n;
    };
    while (Clock::now() < deadline && size() < kSize / 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    uintmax_t kept = fs::file_size(partial, error);
    if (error || kept == 0 || kept >= kSize) {
        fprintf(stderr, "the download was not interrupted halfway (%ju bytes kept)\n", kept);
        return 1;
    }
    const uint64_t missing = kSize - kept;

    auto begin = Clock::now();
    if (!Download(url, target)) {
        fprintf(stderr, "the resumed download failed\n");
        return 1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::ifstream in(target, std::ios::binary);
    std::string result((std::istreambuf_iterator<char>(in)), {});
    if (result != file) {
        fprintf(stderr, "the resumed file differs from the published one\n");
        return 1;
    }
    // The peer's log line of the resumed request.
    std::ifstream log(host.Root() / "requests.log");
    std::regex resumed("^GET /download/big.run range=bytes=" + std::to_string(kept) +
                       "- status=206 sent=(\\d+)$");
    uint64_t sent = 0;
    bool found = false;
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_match(line, m, resumed)) {
            sent += std::stoull(m[1]);
            found = true;
        }
    }
    if (!found) {
        fprintf(stderr, "the peer logged no resumed request\n");
        return 1;
    }
    printf("killed after %ju of %zu bytes; resumed in %.2f s: %" PRIu64 " bytes sent for %" PRIu64
           " bytes missing\n",
           kept, kSize, seconds, sent, missing);
    printf("bench_update_resume: ratio %.2f (goal 1.0)\n",
           static_cast<double>(sent) / static_cast<double>(missing));
    return 0;
}
