// The verify text that reaches the engine inside a session answer: the context's split, the alphabet
// substitution and the engine's own Base64 reader. It never writes past its output, and standard padded
// Base64 of any bytes reads back as those bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/UserSession.h"
#include "foundation/Encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    kelo::SessionAnswer answer;
    if (provider.ConsumeBool()) answer.user = provider.ConsumeRandomLengthString(64);
    answer.context = provider.ConsumeRandomLengthString(4096);
    const std::string bytes = provider.ConsumeRemainingBytesAsString();

    kelo::UserSession session;
    session.ApplySessionAnswer(answer);
    if (session.verifyToken.size() > answer.context->size()) std::abort();

    std::string text = bytes;
    kelo::DecodeVerifyText(text);
    if (text.size() > bytes.size() * 3 / 4 + 2) std::abort();
    if (kelo::EngineBase64Decode(kelo::Base64Encode(bytes)) != bytes) std::abort();
    return 0;
}
