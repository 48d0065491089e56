#pragma once
// What crosses the wire: peer records, big-endian types, the control documents and their parsing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorra/Vorra"

namespace vorra {

constexpr int kTypeControl = 8;
constexpr int kTypeRouted = 9;
constexpr size_t kTypeSize = 4;
constexpr size_t kPeerSize = sizeof(VorraPeer);
constexpr size_t kMaxHashLength = 128;
// Type, peer and inner type in front of a routed message's payload.
constexpr size_t kRoutedHeaderSize = kTypeSize + kPeerSize + kTypeSize;

// A copy whose hash is cut to 128 characters and zero-filled after its end, so that no stray bytes of
// the host's record travel and comparisons never read past the field.
VorraPeer NormalizePeer(const VorraPeer& peer);
VorraPeer MakePeer(int32_t id, std::string_view hash);
std::string_view HashText(const VorraPeer& peer);
bool PeersEqual(const VorraPeer& a, const VorraPeer& b);

void AppendType(std::string& out, uint32_t type);
uint32_t ReadType(const char* p);
// The record as in memory on the original platform: the id little-endian, then the hash field whole.
void AppendPeer(std::string& out, const VorraPeer& peer);
// Reads 136 bytes; the hash is cut at its first zero byte, at most 128 characters.
VorraPeer ReadPeer(const char* p);

std::string AuthRequestText(const VorraPeer& self);
extern const char kAuthAcceptedText[];
std::string PeerSetText(bool add, int connection, const VorraPeer& peer);

// One VorraControl document as read from a message body (up to its first zero byte).
struct ControlItem {
    bool hasType = false;
    std::string type;
    bool hasConn = false, hasId = false, hasHash = false;
    std::string conn, id, hash;
};
struct ControlDocument {
    bool valid = false;  // root element vorra with a type attribute
    std::string type;
    // auth: the first item element's attributes id and hash.
    bool hasAuthItem = false, hasAuthId = false, hasAuthHash = false;
    std::string authId, authHash;
    // set: every item element with its child texts.
    std::vector<ControlItem> items;
};
ControlDocument ParseControl(std::string_view body);

// What Send may put on the wire: the receiver ends a plain or routed message at its first zero byte.
// The server sends data that ends at its only zero byte; the client appends one to data that has none.
bool EndsAtItsOnlyZero(const char* data, int length);
bool HasNoZero(const char* data, int length);

bool EqualsNoCase(std::string_view a, std::string_view b);
// A decimal number as the original reader took it: leading digits, 0 when there are none.
int32_t ParseDecimal(const std::string& text);

}  // namespace vorra
