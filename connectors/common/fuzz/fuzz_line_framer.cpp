// Both connectors' line framing on arbitrary bytes cut into arbitrary reads: the same lines whatever
// the cuts, no line with its end in it, and never more pending than the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectors/common/LineMessage.h"

namespace {

constexpr size_t kLimit = 64;

std::vector<std::string> FrameAll(bool zeroEnds, const std::string& bytes, const std::vector<size_t>& cuts) {
    kelo::LineFramer framer(zeroEnds, kLimit);
    std::vector<std::string> lines;
    auto take = [&](std::string_view line) {
        if (line.empty() || line.size() > kLimit + 1) abort();
        if (line.find("\r\n") != std::string_view::npos) abort();
        if (zeroEnds && line.find('\0') != std::string_view::npos) abort();
        lines.emplace_back(line);
    };
    size_t at = 0;
    for (size_t cut : cuts) {
        size_t n = std::min(cut, bytes.size() - at);
        framer.Feed(bytes.data() + at, n, take);
        at += n;
        if (framer.Pending() > kLimit + 1) abort();
    }
    framer.Feed(bytes.data() + at, bytes.size() - at, take);
    if (framer.Pending() > kLimit + 1) abort();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool zeroEnds = provider.ConsumeBool();
    std::vector<size_t> cuts;
    for (int i = provider.ConsumeIntegralInRange<int>(0, 16); i > 0; --i)
        cuts.push_back(provider.ConsumeIntegralInRange<size_t>(0, 64));
    const std::string bytes = provider.ConsumeRemainingBytesAsString();
    if (FrameAll(zeroEnds, bytes, cuts) != FrameAll(zeroEnds, bytes, {})) abort();
    return 0;
}
