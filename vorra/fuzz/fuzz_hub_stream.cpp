// A hub connection's byte stream as either side receives it, cut into arbitrary reads: the framer and
// what the server and the client make of each message (control documents, routed headers, peer sets).
// Besides the sanitizers it checks that the messages are the stream's own bytes in order, the same
// whatever the cuts, that a plain or routed message ends at its first zero byte past its header, and
// that nothing unfinished is held past the cap.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorra/VorraFramer.h"
#include "vorra/VorraWire.h"

namespace {

using vorra::CVorraFramer;

constexpr size_t kCap = 64 << 10;

void Check(bool condition) {
    if (!condition) std::abort();
}

// What the server or the client reads out of one message.
void Handle(std::string_view message) {
    const uint32_t type = vorra::ReadType(message.data());
    std::string_view body = message.substr(vorra::kTypeSize);
    if (type == vorra::kTypeControl) {
        vorra::ControlDocument doc = vorra::ParseControl(body);
        if (!doc.valid) return;
        if (doc.hasAuthId && doc.hasAuthHash) {
            VorraPeer peer = vorra::MakePeer(vorra::ParseDecimal(doc.authId), doc.authHash);
            Check(vorra::HashText(peer).size() <= vorra::kMaxHashLength);
        }
        for (const vorra::ControlItem& item : doc.items) {
            VorraPeer peer = vorra::MakePeer(vorra::ParseDecimal(item.id), item.hash);
            Check(vorra::PeersEqual(peer, vorra::NormalizePeer(peer)));
            vorra::ParseDecimal(item.conn);
        }
        return;
    }
    const size_t header =
        type == static_cast<uint32_t>(vorra::kTypeRouted) ? vorra::kRoutedHeaderSize : vorra::kTypeSize;
    Check(message.size() > header && message.back() == '\0');
    Check(std::memchr(message.data() + header, 0, message.size() - header - 1) == nullptr);
    if (type == static_cast<uint32_t>(vorra::kTypeRouted)) {
        VorraPeer peer = vorra::ReadPeer(body.data());
        Check(vorra::HashText(peer).size() <= vorra::kMaxHashLength);
        std::string again;
        vorra::AppendPeer(again, peer);
        Check(vorra::PeersEqual(vorra::ReadPeer(again.data()), peer));
    }
}

struct Framed {
    std::vector<std::string> messages;
    bool overflow = false;
    size_t held = 0;
    bool operator==(const Framed& other) const {
        return messages == other.messages && overflow == other.overflow && held == other.held;
    }
};

Framed Frame(CVorraFramer::Side side, const std::string& stream, const std::vector<size_t>& cuts) {
    CVorraFramer framer(side, kCap);
    Framed out;
    size_t at = 0;
    auto feed = [&](size_t length) {
        framer.Append(stream.data() + at, length);
        at += length;
        std::string_view message;
        for (;;) {
            CVorraFramer::Result result = framer.Next(message);
            if (result == CVorraFramer::kNone) break;
            if (result == CVorraFramer::kOverflow) {
                out.overflow = true;
                return false;
            }
            Check(message.size() >= vorra::kTypeSize);
            Handle(message);
            out.messages.emplace_back(message);
        }
        Check(framer.Buffered() <= kCap);
        return true;
    };
    for (size_t cut : cuts) {
        if (!feed(std::min(cut, stream.size() - at))) return out;
    }
    if (feed(stream.size() - at)) out.held = framer.Buffered();
    // The messages are the stream's bytes in order; the held rest is the unfinished one.
    std::string joined;
    for (const std::string& message : out.messages) joined += message;
    Check(stream.compare(0, joined.size(), joined) == 0);
    if (!out.overflow) Check(joined.size() + out.held == stream.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const CVorraFramer::Side side =
        provider.ConsumeBool() ? CVorraFramer::kFromServer : CVorraFramer::kFromClient;
    std::vector<size_t> cuts;
    for (int i = provider.ConsumeIntegralInRange<int>(0, 24); i > 0; --i)
        cuts.push_back(provider.ConsumeIntegralInRange<size_t>(0, 300));
    const std::string stream = provider.ConsumeRemainingBytesAsString();
    const Framed whole = Frame(side, stream, {});
    const Framed pieces = Frame(side, stream, cuts);
    // An overflow may come sooner or later with the cuts; until it, the messages agree.
    if (!whole.overflow && !pieces.overflow) Check(whole == pieces);
    return 0;
}
