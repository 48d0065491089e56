#pragma once
// LineMessage, the connectors' line format: "MsgID=<name>&<field>=<value>...\r\n". Names and values are
// taken as they stand (only the first '=' of a field separates); values that may hold '&', '=', line
// breaks or bytes outside ASCII are percent-encoded by their sender where the protocol says so.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

using LineFields = std::map<std::string, std::string>;

// Clears fields and fills them from the line; returns the number of entries. A trailing line end ("\r\n",
// or a lone '\r' or '\n') is not part of the last field. A last part of one character, or an empty last
// part, is dropped; a part without '=' is its own name and value; a repeated name keeps its last value.
// An empty line gives one entry with an empty name and value.
size_t SplitLineFields(std::string_view line, LineFields& fields);

// The field's value, or an empty text when it is absent.
std::string GetLineField(const std::string& name, const LineFields& fields);

// "%XY" becomes one byte (hex digits of either case; other characters by the same arithmetic, modulo
// 256). A '%' without two characters after it is copied as it stands. '+' stays '+'.
std::string LineFieldDecode(std::string_view text);

// ASCII letters and digits stay; every other byte becomes "%XY" (upper-case hex).
std::string LineFieldEncode(std::string_view text);

// "MsgID=<name>" with "&<field>=<value>" for each pair, in order, and "\r\n". Values go as given.
std::string BuildLine(std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// Cuts a received byte stream into lines. A line ends at "\r\n" and, where zeroEnds is set, also at a zero
// byte; empty lines are skipped. A line that grows past maxLine bytes without an end is dropped whole,
// up to its end, so the pending bytes never exceed maxLine.
class LineFramer {
public:
    using LineHandler = std::function<void(std::string_view line)>;

    LineFramer(bool zeroEnds, size_t maxLine) : m_zeroEnds(zeroEnds), m_maxLine(maxLine) {}

    // Calls onLine for every line completed by these bytes, in order, without its end.
    void Feed(const char* data, size_t size, const LineHandler& onLine);
    // Bytes of an unfinished line.
    size_t Pending() const { return m_pending.size(); }
    // Lines dropped for their length so far.
    size_t Dropped() const { return m_dropped; }
    void Reset();

private:
    void Emit(const LineHandler& onLine);

    bool m_zeroEnds;
    size_t m_maxLine;
    std::string m_pending;
    bool m_skipping = false;  // inside a line that was too long: dropped up to its end
    bool m_lastCr = false;
    size_t m_dropped = 0;
};

}  // namespace kelo
