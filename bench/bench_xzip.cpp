// Reading a 64 MiB AES-encrypted archive entry, against `openssl enc -d -aes-128-ecb -nopad` decrypting
// the same stored bytes. The last line is the speed ratio (ours / openssl's, without openssl's start-up).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/XZip.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The fill loop in main writes 8 bytes at a time, so the size has to stay a multiple of 8.
constexpr size_t kSize = 64u << 20;
constexpr int kRuns = 7;
// A password of the benchmark's own: it appears on openssl's command line.
constexpr char kPassword[] = "bench-only-key-1";

int Fail(const char* problem) {
    std::printf("bench_xzip: %s; no ratio\n", problem);
    return 1;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Returns the wall time from just before the spawn until waitpid has collected the child, so
// process start-up is included. A failed start or a non-zero exit ends the benchmark, because a
// time from such a run would distort the ratio.
double RunOpenssl(const std::string& input) {
    std::string keyHex;
    unsigned char key[16];
    kelo::MakeXZipKey(kPassword, key);
    // Two hex digits and the terminator. The zero padding matters: byte 0x0a must give "0a", so
    // that 16 bytes always make 32 digits.
    char two[3];
    for (unsigned char c : key) {
        std::snprintf(two, sizeof two, "%02x", c);
        keyHex += two;
    }
    std::vector<std::string> args = {"openssl", "enc", "-d",  "-aes-128-ecb", "-nopad",   "-K",
                                     keyHex,    "-in", input, "-out",         "/dev/null"};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
    // list has to end with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("bench_xzip: cannot start openssl; no ratio\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("bench_xzip: openssl failed; no ratio\n");
        std::exit(1);
    }
    return Seconds(start, end);
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, hence a writable string whose final text is copied to dir
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-xzip.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return Fail("no temporary folder");
    const std::string dir = tmpl;
    const std::string source = dir + "/source.bin", archive = dir + "/bench.xzip",
                      stored = dir + "/stored.bin", empty = dir + "/empty.bin";

    std::vector<char> data(kSize);
    // A xorshift generator with a fixed seed gives the same bytes on each start. The seed must not
    // be zero, since zero would only produce zeros.
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kSize; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&data[i], &x, 8);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // AddFile reads it.
    std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(kSize));
    // Decrypting an empty file leaves little but openssl's start-up to measure.
    std::ofstream(empty, std::ios::binary).flush();

    kelo::CXZipWriter writer;
    writer.SetPassword(kPassword);
    if (!writer.AddFile(source, "widget\\movie.swf", 1) || !writer.Write(archive, 1))
        return Fail("the archive could not be written");

    // The entry's stored bytes, for openssl.
    kelo::CXZipReader reader;
    reader.SetPassword(kPassword);
    if (!reader.Open(archive)) return Fail("the archive could not be opened");
    const kelo::XZipItem2* item = reader.FindItem("widget\\movie.swf");
    std::vector<char> cipher(item->m_storedSize);
    {
        std::ifstream in(archive, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(item->m_dataOffset));
        in.read(cipher.data(), static_cast<std::streamsize>(cipher.size()));
        std::ofstream(stored, std::ios::binary)
            .write(cipher.data(), static_cast<std::streamsize>(cipher.size()));
    }
    reader.Close();

    std::vector<char> out(kSize, 1);  // touched, so page faults are not timed
    // In seconds, far above a real run, so the first run replaces them. Keeping the minimum drops
    // runs slowed by other load.
    double ours = 1e9, theirs = 1e9, start = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        // Opening the archive counts towards our time, just as openssl's time includes opening its
        // input.
        auto t0 = Clock::now();
        kelo::CXZipReader r;
        r.SetPassword(kPassword);
        if (!r.Open(archive) || !r.ExtractToMemory("WIDGET\\MOVIE.SWF", out.data()))
            return Fail("the entry could not be read");
        ours = std::min(ours, Seconds(t0, Clock::now()));
        theirs = std::min(theirs, RunOpenssl(stored));
        start = std::min(start, RunOpenssl(empty));
    }
    // Checked after the loop to stay out of the timings; it sees the last run's output.
    if (std::memcmp(out.data(), data.data(), kSize) != 0) {
        return Fail("the extracted bytes differ");
    }
    std::filesystem::remove_all(dir);

    const double mib = static_cast<double>(kSize) / (1 << 20);
    // The floor keeps the ratio positive if start-up measured no shorter than the full run. With
    // theirs 50 ms, start 5 ms and ours 50 ms, work is 45 ms and the ratio 0.90.
    const double work = std::max(theirs - start, 1e-6);
    std::printf("xzip entry read (64 MiB, AES-128-ECB): %.1f ms, %.0f MiB/s\n", ours * 1e3, mib / ours);
    std::printf("openssl enc -d -aes-128-ecb -nopad:    %.1f ms, %.0f MiB/s (%.1f ms of it start-up)\n",
                theirs * 1e3, mib / theirs, start * 1e3);
    std::printf("ratio with openssl's start-up: %.2f\n", theirs / ours);
    std::printf("bench_xzip: ratio %.2f (goal >= 0.80)\n", work / ours);
    return 0;
}
