#pragma once
// Small XML text helpers shared by the FenwoCommand writers and readers.

#include <cstddef>
#include <string>
#include <string_view>

class TiXmlDocument;
class TiXmlElement;

namespace kelo {

// &, <, >, ' and " as the predefined entities; every other byte as it is.
std::string XmlEscape(std::string_view text);

// One or more CDATA sections that read back as exactly `text`: an end marker inside the text is
// split across two sections ("]]" closes the first, ">" opens the next).
std::string CDataSections(std::string_view text);

// Every TinyXML reading of XML that comes from outside the program goes through here: hub control
// documents, FenwoCommand documents, manifests, widget data and page script arguments, configuration
// and list files.
//
// Parses with white-space condensing off, so element texts keep their spaces. Condensing is a
// process-wide TinyXML switch: a program that links this file has it off from start-up, for every
// TinyXML reader. Nothing may turn it back on.
// The text ends at its first zero byte. TinyXML's parser recurses once per nesting level, so a text
// larger than kMaxXmlBytes, or one whose elements would nest deeper than kMaxXmlDepth, is refused
// before TinyXML sees it. The encoding is fixed before parsing: UTF-8 after a byte order mark or under
// a leading declaration that names UTF-8 (or no encoding), else byte by byte.
constexpr size_t kMaxXmlBytes = 16 << 20;
constexpr size_t kMaxXmlDepth = 256;
bool ParseXmlExact(TiXmlDocument& doc, const std::string& text);

// Reads a whole file (line ends as TinyXML's LoadFile turns them: CR LF and CR become LF) and parses it
// as ParseXmlExact does. False when the file cannot be read, is larger than kMaxXmlBytes or does not
// parse. readError, when given, gets what reading the file gave (ReadBoundedFile: 0 when it was read,
// whether or not it parsed), which tells a missing file from one refused as no regular file or too large.
bool LoadXmlFileExact(TiXmlDocument& doc, const std::string& path, int* readError = nullptr);

// The deepest element nesting that TinyXML reaches on the text (read up to its first zero byte) in the
// given encoding, counted without recursion; stops early once it passes limit.
size_t XmlNestingDepth(std::string_view text, bool utf8, size_t limit);

// The element's texts (plain and CDATA children) joined in order; false when it has none.
// TinyXML drops text children that are only white space.
bool ElementText(const TiXmlElement* element, std::string& text);

}  // namespace kelo
