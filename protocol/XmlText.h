#pragma once
// Small XML text helpers shared by the FenwoCommand writers and readers.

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

// Parses with white-space condensing off, so element texts keep their spaces. Condensing is a
// process-wide TinyXML switch: a program that links this file has it off from start-up, for every
// TinyXML reader. Nothing may turn it back on.
bool ParseXmlExact(TiXmlDocument& doc, const std::string& text);

// The element's texts (plain and CDATA children) joined in order; false when it has none.
// TinyXML drops text children that are only white space.
bool ElementText(const TiXmlElement* element, std::string& text);

}  // namespace kelo
