/*
 * Turns page text into calls on an IPageHost and prints what came of them. PlayPageFile reads the
 * text and PlayPage takes it line by line: "call" and "wait" go to the host's Call, with "wait"
 * repeating it inside Pump, and other verbs go to Command. Arguments pass through ParseArgs first,
 * and a line that fails there or in the host ends the page.
 */
#include "tests/hosts/PagePlayer.h"

#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "platform/BoundedFile.h"
#include "tests/support/TestTime.h"

namespace kelo::hosts {

// Splits at blanks and tabs outside quotes: "a \"b\"" null x gives the text a "b", an argument not
// passed, and x. Empty text gives no arguments and succeeds; a missing closing quote fails.
bool ParseArgs(const std::string& text, std::vector<PageArg>& args) {
    args.clear();
    size_t at = 0;
    while (true) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at >= text.size()) return true;
        PageArg arg;
        if (text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, whichever it is, so \n gives the
                // letter n.
                if (c == '\\' && at < text.size()) c = text[at++];
                arg.text += c;
            }
            if (!closed) return false;
        } else {
            size_t end = text.find_first_of(" \t", at);
            if (end == std::string::npos) end = text.size();
            arg.text = text.substr(at, end - at);
            at = end;
            // Only the bare word counts; a quoted "null" is passed as text.
            if (arg.text == "null") {
                arg.passed = false;
                arg.text.clear();
            }
        }
        args.push_back(arg);
    }
}

std::string FormatCall(const std::string& method, const CallOutcome& outcome) {
    char rv[16];
    // Two characters of prefix, eight digits and the end mark take 11 of the 16 bytes.
    std::snprintf(rv, sizeof rv, "0x%08X", outcome.rv);
    return method + " rv=" + rv + " out=" + (outcome.hasOut ? outcome.out : "-");
}

bool PlayPage(std::istream& page, IPageHost& host, std::ostream& out) {
    for (std::string line; std::getline(page, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::istringstream words(line.substr(start));
        std::string verb, method;
        words >> verb;
        std::string rest;
        std::getline(words, rest);
        bool played = false;
        if (verb == "call" || verb == "wait") {
            std::istringstream callWords(rest);
            callWords >> method;
            std::string arguments;
            std::getline(callWords, arguments);
            std::string expected;
            if (verb == "wait") {
                // The last " = " splits the line, so an earlier one may stand inside an argument:
                // for GetStatus "w1" = 2 the expected text is 2. Without it the expected text is
                // empty.
                size_t equals = arguments.rfind(" = ");
                if (equals != std::string::npos) {
                    expected = arguments.substr(equals + 3);
                    arguments.resize(equals);
                }
            }
            std::vector<PageArg> args;
            if (ParseArgs(arguments, args)) {
                CallOutcome outcome;
                if (verb == "call") {
                    played = host.Call(method, args, outcome);
                    if (played) out << FormatCall(method, outcome) << std::endl;
                } else {
                    played = true;
                    bool reached = host.Pump(
                        [&] {
                            CallOutcome polled;
                            // A call the host cannot make ends the wait at once, and played turns
                            // the line into an error instead of a timeout.
                            if (!host.Call(method, args, polled)) {
                                played = false;
                                return true;
                            }
                            // hasOut is checked first because out may hold text even when the
                            // method wrote nothing. The values are compared as text, so trailing
                            // blanks in the page line count.
                            return polled.hasOut && polled.out == expected;
                        },
                        static_cast<int>(kelo::test::TestTimeLeft().count()));
                    // A timeout is printed but still counts as played, so the page goes on with
                    // its next line.
                    if (played) out << "wait " << method << (reached ? " ok" : " timeout") << std::endl;
                }
            }
        } else {
            std::vector<PageArg> args;
            std::string printed;
            played = ParseArgs(rest, args) && host.Command(verb, args, printed);
            if (played && !printed.empty()) out << printed << std::endl;
        }
        if (!played) {
            out << "error " << line << std::endl;
            return false;
        }
    }
    return true;
}

bool PlayPageFile(const std::string& path, IPageHost& host, std::ostream& out) {
    std::string text;
    // Any result but 0 counts as unreadable; the limit passed is 1048576.
    if (ReadBoundedFile(path, 1 << 20, text) != 0) {
        out << "error cannot read " << path << std::endl;
        return false;
    }
    std::istringstream page(text);
    return PlayPage(page, host, out);
}

}  // namespace kelo::hosts
