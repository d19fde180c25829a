// Failed console logins per peer address: each failure in a row from one
// address doubles the wait before that address's next password check (1 s,
// 2 s, 4 s, ... at most 30 s); a success clears it. The wait is a state the
// login dialogue looks at, never a sleep, so the main task and everything it
// serves go on meanwhile.
//
// Owned by: the menu engine (one table for the telnet console).
// Threads:  the main task only; no locking.
#pragma once

#include <stdint.h>

#include "platform_linux/platform_services.h"

class CLoginDelays {
public:
    static const int kEntries = 32;  // addresses remembered; the stalest goes first
    static const uint32_t kFirstDelayMs = 1000;
    static const uint32_t kMaxDelayMs = 30000;

    CLoginDelays() { Clear(); }

    // Milliseconds before the address may be checked again; 0: now.
    uint32_t RemainingMs(uint32_t address, PlatformTime now) const;
    // Counts a failure; returns the failures in a row from the address and
    // sets *pDelayMs to the wait it now has.
    unsigned Failed(uint32_t address, PlatformTime now, uint32_t* pDelayMs);
    void Succeeded(uint32_t address);
    void Clear();

private:
    struct SEntry {
        bool Used;
        uint32_t Address;
        unsigned Failures;
        PlatformTime Since;  // the last failure
        uint32_t DelayMs;    // after Since
    };
    const SEntry* Find(uint32_t address) const;
    SEntry m_entries[kEntries];
};
