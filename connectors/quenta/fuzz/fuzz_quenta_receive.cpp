// What the message server sends, as arbitrary bytes in arbitrary reads: Quenta's framing (zero byte or
// line end) and its dispatch of every line to the host's callback.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/quenta/Quenta.h"

namespace {

class Sink : public kelo::IQuentaCallback {
public:
    void OnLogin(const std::string& user, int32_t* result) override {
        if (!result || user != "1001") abort();
    }
    void OnDownMsg(const std::string& type, const std::string& message) override {
        bytes += type.size() + message.size();
    }
    void OnUpMsgResult(const std::string& to, const std::string& message, int32_t) override {
        bytes += to.size() + message.size();
    }
    void OnNotify(int32_t, const std::string&) override { abort(); }
    size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    Sink sink;
    kelo::CQuenta quenta(&sink);
    quenta.LoginST("fenwo", "ST-1", "1001");  // queued only: never started
    kelo::LineFramer framer(true, kelo::kQuentaMaxLine);
    while (provider.remaining_bytes() > 0) {
        const std::string read = provider.ConsumeRandomLengthString(kelo::kQuentaReadSize);
        framer.Feed(read.data(), read.size(), [&](std::string_view line) {
            if (line.empty() || line.find('\0') != std::string_view::npos) abort();
            quenta.OnReceive(std::string(line));
        });
    }
    if (sink.bytes > 4 * size + 16) abort();
    return 0;
}
