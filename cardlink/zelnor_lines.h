// The card's side of a Zelnor conversation as a program beside the card
// hears it: one line from the card turned into what it reports, and the
// lines the program sends, built only from values already checked to be in
// range.
#pragma once

#include <stdint.h>

#include <string>

namespace cardlink {

const int kDests = 64;
const int kSources = 64;
const int kLevels = 16;
const int kSalvos = 250;
const int kNameMax = 10;  // what the card's name tables keep
const int kIdle = 0;      // wire source 0: the idle source
const char kLevelLetters[] = "VABCDEFGHIJKLMNO";

struct CardLine {
    enum Kind {
        kIgnored,     // something the link does not follow (".P", ".I", ".&...", ...)
        kInvalid,     // not a well-formed line of a kind the link follows
        kAck,         // ".A"
        kNak,         // ".E"
        kPoll,        // ".#01": the card asks whether we are there
        kRoute,       // ".A" or ".U" levels dest "," src
        kLock,        // ".BA" dest "," state
        kName,        // ".RA" kind item "," text
        kQueueCount,  // ".QL" queue "," count
    };
    Kind kind = kIgnored;
    bool update = false;  // kRoute: ".U" (a change) rather than ".A" (an answer)
    uint16_t levels = 0;  // kRoute
    int dest = 0;         // kRoute, kLock: 1-based
    int source = 0;       // kRoute: 1-based, 0 idle
    bool locked = false;  // kLock
    char nameKind = 0;    // kName: 'S', 'D' or 'L' (and the display kinds T, E, M)
    int item = 0;         // kName: 1-based number, or level index + 1
    std::string text;     // kName
    int queue = 0;        // kQueueCount
    int count = 0;        // kQueueCount
};

// Parses one line without its CR. Numbers out of the table's range make the
// line kInvalid, so nothing the card sends can index past the model.
CardLine ParseCardLine(const std::string& line);

// Level mask from a string of level letters; false for an empty string, a
// letter outside V, A to O, or a repeated letter.
bool LevelsFromLetters(const std::string& letters, uint16_t* pMask);
std::string LettersFromLevels(uint16_t mask);

// Outgoing lines, each ending in CR. Callers pass checked values only; the
// builders assert nothing and print numbers with %03d.
std::string TakeLine(int dest, int source, uint16_t levels);
std::string InterrogateLine(int dest, uint16_t levels);
std::string LockInterrogateAllLine();
std::string LockInterrogateLine(int dest);
std::string LockLine(int dest, bool lock);
std::string ReadNameLine(char kind, int item);
std::string WriteNameLine(char kind, int item, const std::string& name);
std::string QueueListLine(int queue);
std::string FireSalvoLine(int salvo);
inline std::string PollLine() { return ".#01\r"; }
inline std::string AckLine() { return ".A\r"; }

// A name as the card may store it: 1 to kNameMax printable ASCII characters.
bool ValidName(const std::string& name);

// A name's bytes as the card holds them, as UTF-8 text: kept where they are
// valid UTF-8, else read as Latin-1; control characters become '?'.
std::string NameText(const std::string& bytes);

}  // namespace cardlink
