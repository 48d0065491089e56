#pragma once
// A page of the web service, played by a test host: each line of a page file is one scripted step.
//
//   # a comment
//   call METHOD ARG...            calls the helper's method; prints "METHOD rv=0x........ out=VALUE"
//                                 ("out=-" when the method left its out value as the page set it)
//   wait METHOD ARG... = VALUE    calls it until its out value is VALUE (within the test's own time, as
//                                 tests/support/TestTime.h counts it in this process), serving the host's
//                                 loop in between; prints "wait METHOD ok" or "wait METHOD timeout"
//   VERB ARG...                   a step of the host itself (loading, origin, destroy, ...)
//
// Arguments: "text" (with \" and \\ inside), null (an argument the page does not pass), or a bare word.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kelo::hosts {

struct PageArg {
    bool passed = true;
    std::string text;
};

struct CallOutcome {
    uint32_t rv = 0;
    bool hasOut = false;  // false: the method has no out value, or left it untouched
    std::string out;
};

class IPageHost {
public:
    // False for a method the helper does not have or the wrong number of arguments.
    virtual bool Call(const std::string& method, const std::vector<PageArg>& args, CallOutcome& outcome) = 0;
    // A host step; false when the host does not know it or it failed. line: what to print (may stay empty).
    virtual bool Command(const std::string& verb, const std::vector<PageArg>& args, std::string& line) = 0;
    // Serves the host's loop until done() or timeoutMs; returns done().
    virtual bool Pump(const std::function<bool()>& done, int timeoutMs) = 0;

protected:
    ~IPageHost() = default;
};

bool ParseArgs(const std::string& text, std::vector<PageArg>& args);

// Plays every line; false (after printing "error LINE") at the first line that cannot be played.
bool PlayPage(std::istream& page, IPageHost& host, std::ostream& out);
// Plays the page file at path; false also when it cannot be read (after printing "error cannot read PATH").
// It is read whole first, through a descriptor a program started meanwhile does not get: the system tests
// look at what the host keeps open while its page plays.
bool PlayPageFile(const std::string& path, IPageHost& host, std::ostream& out);

// "Download rv=0x00000000 out=0"
std::string FormatCall(const std::string& method, const CallOutcome& outcome);

}  // namespace kelo::hosts
