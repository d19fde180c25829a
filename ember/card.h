// What the provider needs of the card: requests it sends without waiting,
// and the events the card's answers and reports become. The program's
// adapter puts these on the card link; the tests put a fake card here.
#pragma once

#include <stdint.h>

namespace ember {

const unsigned kCardLevels = 16;
const unsigned kCardDests = 64;
const unsigned kCardSources = 64;
const unsigned kCardSalvos = 250;
const unsigned kCardNameMax = 10;  // characters the card's name tables keep
const unsigned kCardNameBytes = 4 * kCardNameMax + 1;  // as UTF-8, terminated
const int kCardUnknown = -1;       // a route or lock the card has not reported
const int kCardIdle = 0;           // the idle source
const char kCardLevelLetters[] = "VABCDEFGHIJKLMNO";

enum class ECardResult : uint8_t { kDone, kRefused, kNoAnswer, kNotReachable };

struct SCardEvent {
    enum EKind : uint8_t {
        kReachable,  // Reachable: the card answers, or no longer
        kTableRead,  // everything was read afresh after a connection
        kRoute,      // Dest (1-based), Levels (bit per level), Source (1-based, 0 idle, kCardUnknown)
        kLock,       // Dest, Locked
        kName,       // NameKind 'S', 'D' or 'L', Item (1-based), Name
        kAnswer,     // Ticket, Result: the card's answer to a request
    } Kind = kReachable;
    bool Reachable = false;
    unsigned Dest = 0;
    uint16_t Levels = 0;
    int Source = 0;
    bool Update = false;  // kRoute: the card's report of a take, not an answer to an interrogate
    bool Locked = false;
    char NameKind = 0;
    unsigned Item = 0;
    char Name[kCardNameBytes] = {};  // UTF-8, "" where the card has none
    uint32_t Ticket = 0;
    ECardResult Result = ECardResult::kDone;
};

// Calls return at once: false when the request did not reach the line (not
// reachable, or a value the line must not carry). Answers come back as
// events: a take as the card's route report (or nothing: the card refuses
// some takes without a word), a lock as its lock report and a kAnswer, a
// rename as the name report and a kAnswer, a salvo as a kAnswer.
class ICard {
public:
    // level 0..15, dest and source 1-based; a kAnswer only when the take failed
    virtual bool Take(unsigned level, unsigned dest, unsigned source, uint32_t ticket) = 0;
    virtual bool Lock(unsigned dest, bool lock, uint32_t ticket) = 0;
    virtual bool Rename(char kind, unsigned item, const char* name, uint32_t ticket) = 0;
    virtual bool FireSalvo(unsigned salvo, uint32_t ticket) = 0;

protected:
    ~ICard() = default;
};

}  // namespace ember
