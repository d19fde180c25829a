// A protocol table: one line per protocol number of the system file, saying
// which class the card runs for it (none for the kinds it never runs), how
// many objects the protocol manager's pool holds, the names the maintenance
// menus, the start-up lines and the system file use, and what the routing
// core and the configuration do differently for the kind. The card's own
// table is common/protocols/protocol_table.cpp; the managers and the system
// file reader only ever read the table they are handed.
//
// The lines are in the pool's allocation order: the protocol manager builds
// its objects line by line, so the first lines' objects are taken first.
#pragma once

#include <new>

#include "common/base/protocol_types.h"
#include "common/base/sc_types.h"

class CProtocol;

struct SProtocolKind {
    static const unsigned kDefaultThreadStack = 10;  // KiB, for a protocol of no line

    eProtocols Type;
    CProtocol* (*Make)();   // builds one pooled object; null: no class on this card
    unsigned PoolCount;     // objects in the pool (0 with no class)
    const char* MenuName;   // maintenance menus' name; null: "Unknown"
    const char* StartName;  // start-up line "Protocol - %s on %s started"
    const char* FileName;   // the system file's word for the kind; null: none
    bool Datagram;          // runs on a datagram port, else on a stream
    unsigned ThreadStack;   // its protocol thread's stack in KiB
    // Its takes never count as duplicates of what the table holds, so each
    // goes on to the router (a panel's press is always sent).
    bool NeverDuplicate;
    // Its update handlers only tell its peer: on a TCP or serial port it is
    // handed updates only while a peer is connected.
    bool UpdatesOnlyTellPeer;
    // Devices of this type that name neither a port nor a protocol are
    // attached to every protocol of the kind (DEVTYPE_NONE: none), each after
    // a record of its file and options is made when DeviceFiles is set.
    eDeviceType Devices;
    bool DeviceFiles;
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
    // The number the system file's word names (PROTOCOL_NONE for none), and
    // the word of a number (null for none).
    eProtocols FromFileName(const char* text) const;
    const char* FileName(int type) const;
    // Objects every line's pool holds together.
    unsigned PoolTotal() const;

private:
    const SProtocolKind* m_pLines;
    unsigned m_count;
};
