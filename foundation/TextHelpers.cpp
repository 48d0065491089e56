/*
 * Splits texts and turns dotted version numbers into two 32-bit words that compare as plain
 * integers. CompareVersions ranks two texts by the words ParseVersion packs, the high word first.
 * GetModuleFileVersion rewrites a module's version marker in the dotted form that ParseVersion
 * reads. The two splitters differ: SplitToList trims its pieces and keeps empty ones, while
 * SplitString drops empty pieces and trims nothing.
 */
#include "foundation/TextHelpers.h"

#include <cstdlib>

#include "platform/DynamicLibrary.h"
#include "platform/VersionMarker.h"

namespace kelo {
namespace {

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// strtol stops at the first character that is no digit, so "12b" gives 12 and "beta" gives 0.
std::uint32_t PieceNumber(const std::string& piece) {
    return static_cast<std::uint32_t>(strtol(piece.c_str(), nullptr, 10));
}

}  // namespace

int SplitToList(std::string text, std::list<std::string>& list, char separator) {
    list.clear();
    if (text.empty()) return 0;
    // With a closing separator the loop needs no special case for the last piece: "a,b" and "a,b,"
    // both give two pieces, and "," gives one empty piece.
    if (text.back() != separator) text += separator;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        list.push_back(Trim(text.substr(start, at - start)));
        start = at + 1;
    }
    return static_cast<int>(list.size());
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty()) pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delimiter, start);
        std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        // Skips the whole delimiter, so matches never overlap.
        start = at + delimiter.size();
    }
    return pieces;
}

int ParseVersion(const char* text, std::uint32_t& high, std::uint32_t& low) {
    if (!text || !*text) return 0;
    std::vector<std::string> pieces;
    std::string rest = text;
    size_t start = 0;
    for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.', start)) {
        pieces.push_back(rest.substr(start, dot - start));
        start = dot + 1;
    }
    // A trailing dot adds no piece, so "1.2." has two, but an empty piece in the middle stays and
    // reads 0: "1..2" is 1, 0, 2.
    if (start < rest.size()) pieces.push_back(rest.substr(start));
    std::vector<std::uint32_t> n;
    for (const std::string& piece : pieces) n.push_back(PieceNumber(piece));
    switch (n.size()) {
        case 0:
        case 1:
            return 0;
        case 2:
            // The second of two pieces goes into the low word, so "2.1" gives the same words as
            // "2.0.1".
            high = n[0] << 16;
            low = n[1] << 16;
            return 1;
        case 3:
            high = (n[0] << 16) + n[1];
            low = n[2] << 16;
            return 1;
        case 4:
            high = (n[0] << 16) + n[1];
            low = (n[2] << 16) + n[3];
            return 1;
        default:
            return 1;
    }
}

int CompareVersions(const std::string& a, const std::string& b) {
    // The zeros matter, because ParseVersion leaves the words alone for a text it cannot use: "7"
    // and "" therefore compare as equal.
    std::uint32_t aHigh = 0, aLow = 0, bHigh = 0, bLow = 0;
    ParseVersion(a.c_str(), aHigh, aLow);
    ParseVersion(b.c_str(), bHigh, bLow);
    if (aHigh != bHigh) return aHigh > bHigh ? 1 : -1;
    if (aLow != bLow) return aLow > bLow ? 1 : -1;
    return 0;
}

std::string GetModuleFileVersion(const std::string& path) {
    std::string text;
    // The native name is tried only when the path as given yields no marker.
    if (!ReadFileVersionMarker(path, text) && !ReadFileVersionMarker(NativeModuleName(path), text))
        return "0.0.0.0";
    // "2, 0, 1, 5": the first four pieces joined with dots. A text with fewer pieces gives those it has.
    std::vector<std::string> pieces = SplitString(Trim(text), ", ");
    if (pieces.empty()) return "0.0.0.0";
    std::string version;
    for (size_t i = 0; i < pieces.size() && i < 4; ++i) version += (i ? "." : "") + pieces[i];
    return version;
}

std::string& Utf8ToAnsi(std::string& out, const char* utf8) {
    // Null gives an empty text.
    out = utf8 ? utf8 : "";
    return out;
}

}  // namespace kelo
