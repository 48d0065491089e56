#pragma once
// The engine's record of the signed-in user, filled from the LaunchString and from the client's session
// answers, and the decoding of the verify text that reaches the engine inside them.

#include <map>
#include <string>

#include "protocol/FenwoCommand.h"

namespace kelo {

class UserSession {
public:
    std::string user;
    std::string verifyToken;
    std::string loginContext;
    std::map<std::string, std::string> serverTickets;

    // An answer without tgc and sts (nobody signed in) empties the record.
    void ApplySessionAnswer(const SessionAnswer& answer);
};

// The engine's one session record, created empty on first use.
UserSession* GetUserSession();
// Ends the record (the frame's close); a later GetUserSession starts a new empty one.
void DestroyUserSession();

// Replaces every letter or digit found in the first verify alphabet by the character at the same place
// of the second. The alphabets are settings ("VerifyAlphabetFrom", "VerifyAlphabetTo"); a value that is
// not an ordering of the 62 ASCII letters and digits gives the built-in one.
void SubstituteVerifyAlphabet(std::string& text);
// Base64 with the standard alphabet; other characters are skipped, the first '=' ends the text and
// flushes a pending group of two or three characters, an unpadded pending group is dropped.
std::string EngineBase64Decode(const std::string& text);
void DecodeVerifyText(std::string& text);

}  // namespace kelo
