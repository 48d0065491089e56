#pragma once
// The stand-in's scripted driver: one command per line, run one per tick of its window's timer.
//   signin USER PASSWORD | signout | start ID [CODE] | stop ID | remove ID | wait MS | waitfile PATH | exit
//   hotkey VALUE | property NAME VALUE | autorun 0|1 | savepassword 0|1
// Words are separated by white space; a word in double quotes may hold white space ("p&ss word"), and
// inside quotes \" and \\ stand for " and \. Blank lines and lines starting with '#' are skipped.
// Every command is logged as "Script <line>" (a sign-in's password masked). waitfile holds the script
// until the file exists (a test's signal that it is ready); its path is the rest of the line, or one
// quoted word.

#include <deque>
#include <string>
#include <vector>

#include "platform/MessageWindow.h"

namespace kelo::halvex {

class StandIn;

class ScriptDriver : public MessageWindow {
public:
    ScriptDriver(StandIn& owner, std::deque<std::string> lines);
    // Starts the timer; false when the window cannot be made.
    bool Start();
    // Stops the script and takes the window down.
    void Stop();

    static std::deque<std::string> ReadScript(const std::string& path);
    // The script's lines from its text, as ReadScript takes them from the file.
    static std::deque<std::string> ParseScript(const std::string& text);
    // The words of a line; false for a quote left open.
    static bool SplitWords(const std::string& line, std::vector<std::string>& words);

private:
    void Tick();
    void Run(const std::string& line);
    void CloseClient();

    StandIn& m_owner;
    std::deque<std::string> m_lines;
    long long m_waitUntilMs = 0;
    std::string m_waitFile;
};

}  // namespace kelo::halvex
