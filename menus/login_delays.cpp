/*
 * Turns repeated login failures into a waiting time per address, held in a fixed table. A failure
 * finds or claims an entry and stamps it with time and delay; asking for the wait only compares
 * that stamp with the caller's clock. An entry outlives its delay, so the count goes on until a
 * success, a clear or a takeover.
 */
#include "menus/login_delays.h"

const CLoginDelays::SEntry* CLoginDelays::Find(uint32_t address) const
{
    for (const SEntry& e : m_entries)
        if (e.Used && e.Address == address)
            return &e;
    return nullptr;
}

uint32_t CLoginDelays::RemainingMs(uint32_t address, PlatformTime now) const
{
    const SEntry* e = Find(address);
    if (e == nullptr)
        return 0;
    const int32_t passed = CPlatformServices::GetDifferenceMs(now, e->Since);
    if (passed < 0 || static_cast<uint32_t>(passed) >= e->DelayMs)
        return 0;
    return e->DelayMs - static_cast<uint32_t>(passed);
}

unsigned CLoginDelays::Failed(uint32_t address, PlatformTime now, uint32_t* pDelayMs)
{
    SEntry* e = const_cast<SEntry*>(Find(address));
    if (e == nullptr) {
        // A free entry, else the one whose last failure is the oldest.
        e = &m_entries[0];
        for (SEntry& c : m_entries) {
            if (!c.Used) {
                e = &c;
                break;
            }
            if (CPlatformServices::GetDifferenceMs(c.Since, e->Since) < 0)
                e = &c;
        }
        *e = SEntry{true, address, 0, now, 0};
    }
    if (e->Failures < 32)
        ++e->Failures;
    uint32_t delay = kMaxDelayMs;
    // Failures 1 to 5 give 1000, 2000, 4000, 8000 and 16000 ms; from the sixth on the 30000 cap
    // applies, which also keeps the shift small.
    if (e->Failures <= 5)
        delay = kFirstDelayMs << (e->Failures - 1);
    if (delay > kMaxDelayMs)
        delay = kMaxDelayMs;
    e->Since = now;
    e->DelayMs = delay;
    if (pDelayMs != nullptr)
        *pDelayMs = delay;
    return e->Failures;
}

void CLoginDelays::Succeeded(uint32_t address)
{
    SEntry* e = const_cast<SEntry*>(Find(address));
    if (e != nullptr)
        e->Used = false;
}

void CLoginDelays::Clear()
{
    for (SEntry& e : m_entries)
        e = SEntry{false, 0, 0, 0, 0};
}
