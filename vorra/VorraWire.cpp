/*
 * Converts message types, peers and control documents to their wire form and back, and holds the
 * text checks that go with them. Peers pass through MakePeer on the way in and out, so a hash ends
 * at its first zero or at kMaxHashLength and the rest of its field is zero.
 */
#include "vorra/VorraWire.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

#include "protocol/XmlText.h"

namespace vorra {

VorraPeer NormalizePeer(const VorraPeer& peer) {
    return MakePeer(peer.id, std::string_view(peer.hash, strnlen(peer.hash, kMaxHashLength)));
}

VorraPeer MakePeer(int32_t id, std::string_view hash) {
    VorraPeer peer{};
    peer.id = id;
    // Without a zero, find gives the largest size_t, so the minimum falls back to kMaxHashLength;
    // substr then stops at the real end of a shorter text.
    hash = hash.substr(0, std::min(hash.find('\0'), kMaxHashLength));
    memcpy(peer.hash, hash.data(), hash.size());
    return peer;
}

std::string_view HashText(const VorraPeer& peer) {
    return std::string_view(peer.hash, strnlen(peer.hash, sizeof peer.hash));
}

bool PeersEqual(const VorraPeer& a, const VorraPeer& b) {
    return a.id == b.id && HashText(a) == HashText(b);
}

// Types go out with the highest byte first, unlike the id in AppendPeer: type 258 becomes 0, 0, 1,
// 2.
void AppendType(std::string& out, uint32_t type) {
    const char bytes[4] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
    out.append(bytes, 4);
}

uint32_t ReadType(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The id goes out with the lowest byte first, so 258 becomes 2, 1, 0, 0. The hash field is written
// at full width, and normalizing first keeps leftover bytes behind the hash off the wire.
void AppendPeer(std::string& out, const VorraPeer& peer) {
    VorraPeer clean = NormalizePeer(peer);
    uint32_t id = uint32_t(clean.id);
    const char bytes[4] = {char(id), char(id >> 8), char(id >> 16), char(id >> 24)};
    out.append(bytes, 4);
    out.append(clean.hash, sizeof clean.hash);
}

VorraPeer ReadPeer(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    int32_t id = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    // The hash may fill its field without a closing zero, so the scan is bounded.
    return MakePeer(id, std::string_view(p + 4, strnlen(p + 4, kMaxHashLength)));
}

std::string AuthRequestText(const VorraPeer& self) {
    return "<vorra type='auth'><item id='" + std::to_string(self.id) + "' hash='" +
           std::string(HashText(self)) + "'/></vorra>";
}

const char kAuthAcceptedText[] = "<vorra type='auth'></vorra>";

std::string PeerSetText(bool add, int connection, const VorraPeer& peer) {
    return std::string("<vorra type='set'>") + (add ? "<item type='add'>" : "<item type='del'>") + "<conn>" +
           std::to_string(connection) + "</conn><id>" + std::to_string(peer.id) + "</id><hash>" +
           std::string(HashText(peer)) + "</hash></item></vorra>";
}

namespace {

// Returns false and leaves out untouched when the child is missing; a child without text counts as
// present and empty.
bool ChildText(const TiXmlElement* parent, const char* name, std::string& out) {
    const TiXmlElement* child = parent->FirstChildElement(name);
    if (!child) return false;
    const char* text = child->GetText();
    out = text ? text : "";
    return true;
}

}  // namespace

// The result is valid once the root and its type attribute are found; what else is missing shows
// in the has flags, which the caller must check.
ControlDocument ParseControl(std::string_view body) {
    ControlDocument result;
    TiXmlDocument doc;
    if (!kelo::ParseXmlExact(doc, std::string(body.substr(0, body.find('\0'))))) return result;
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "vorra") return result;
    const char* type = root->Attribute("type");
    if (!type) return result;
    result.valid = true;
    result.type = type;
    // An auth document carries id and hash as attributes of its first item, a set document as
    // child elements of each item, so both forms are read.
    if (const TiXmlElement* item = root->FirstChildElement("item")) {
        result.hasAuthItem = true;
        if (const char* id = item->Attribute("id")) result.hasAuthId = true, result.authId = id;
        if (const char* hash = item->Attribute("hash")) result.hasAuthHash = true, result.authHash = hash;
    }
    for (const TiXmlElement* item = root->FirstChildElement("item"); item;
         item = item->NextSiblingElement("item")) {
        ControlItem entry;
        if (const char* itemType = item->Attribute("type")) entry.hasType = true, entry.type = itemType;
        entry.hasConn = ChildText(item, "conn", entry.conn);
        entry.hasId = ChildText(item, "id", entry.id);
        entry.hasHash = ChildText(item, "hash", entry.hash);
        result.items.push_back(std::move(entry));
    }
    return result;
}

// "ab" with its closing zero passes at length 3 but not at length 2. The length is tested before
// the last byte is read.
bool EndsAtItsOnlyZero(const char* data, int length) {
    return data && length >= 1 && data[length - 1] == '\0' && !memchr(data, 0, size_t(length) - 1);
}

// Null data is accepted with length 0, and a negative length is refused.
bool HasNoZero(const char* data, int length) {
    return length == 0 || (data && length > 0 && !memchr(data, 0, size_t(length)));
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Reads the leading number and ignores what follows, so "12x" gives 12 and text without digits
// gives 0.
int32_t ParseDecimal(const std::string& text) {
    return int32_t(strtol(text.c_str(), nullptr, 10));
}

}  // namespace vorra
