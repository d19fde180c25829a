// A protocol table: one line per protocol number of the system file, saying
// which class the card runs for it (none for the kinds it never runs), how
// many objects the protocol manager's pool holds, the names the maintenance
// menus and the start-up lines print, and whether the kind needs a datagram
// port. The card's own table is common/protocols/protocol_table.cpp; the
// managers only ever read the table they are handed.
//
// The lines are in the pool's allocation order: the protocol manager builds
// its objects line by line, so the first lines' objects are taken first.
#pragma once

#include <new>

#include "common/base/protocol_types.h"

class CProtocol;

struct SProtocolKind {
    eProtocols Type;
    CProtocol* (*Make)();   // builds one pooled object; null: no class on this card
    unsigned PoolCount;     // objects in the pool (0 with no class)
    const char* MenuName;   // maintenance menus' name; null: "Unknown"
    const char* StartName;  // start-up line "Protocol - %s on %s started"
    bool Datagram;          // runs on a datagram port, else on a stream
};

// Builds one object of a kind's class, once, when its manager is built.
template <class T>
CProtocol* MakeProtocol()
{
    return new (std::nothrow) T;
}

class CProtocolTable {
public:
    constexpr CProtocolTable(const SProtocolKind* pLines, unsigned count) : m_pLines(pLines), m_count(count) {}

    unsigned Count() const { return m_count; }
    const SProtocolKind& Line(unsigned i) const { return m_pLines[i]; }
    // The line of a protocol number, or null when the table has none.
    const SProtocolKind* Find(int type) const;
    // The menu name of a protocol number; "Unknown" when it has none.
    const char* MenuName(int type) const;
    // Objects every line's pool holds together.
    unsigned PoolTotal() const;

private:
    const SProtocolKind* m_pLines;
    unsigned m_count;
};
