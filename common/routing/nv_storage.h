// The non-volatile copy of the crosspoints, kept in the card's word store.
//
// Layout (16-bit words): 0-5 "MX740T", one character per word; 6-8 version
// of the program that last started on the store; 9 format version (1);
// 10 reset marker (0x55 while a reset is being written); 32 destinations
// (64); 33 levels (16); 34 + dest * 16 + level the routed source, 65535 none.
//
// Owned by: the route table, which calls it under its own mutex.
#pragma once

#include "common/base/sc_types.h"

class CNVStorage {
public:
    static const unsigned kHeaderWord = 0;
    static const unsigned kVersionWord = 6;   // major, minor, build
    static const unsigned kFormatWord = 9;
    static const unsigned kResetMarkerWord = 10;
    static const unsigned kDestCountWord = 32;
    static const unsigned kLevelCountWord = 33;
    static const unsigned kXptBaseWord = 34;
    static const unsigned short kFormatVersion = 1;
    static const unsigned short kResetMarker = 0x55;

    CNVStorage() : m_bActive(false) {}

    // Inactive: the store is bypassed. Active: validates the header (reset
    // when invalid or when a reset was cut short) and stamps this program's
    // version.
    void Init(bool bActive);
    void ResetNv();

    bool WriteXpt(TSrcDest dest, int levelIdx, TSrcDest src);
    TSrcDest ReadXpt(TSrcDest dest, int levelIdx);
    bool WriteXpt(TSrcDest dest, const TSrcDest* srces);
    bool ReadXpt(TSrcDest dest, TSrcDest* srces);

    bool IsActive() const { return m_bActive; }

private:
    static unsigned XptWord(TSrcDest dest, unsigned levelIdx) { return kXptBaseWord + dest * SC_MAX_LEVELS + levelIdx; }
    void StampVersion();

    bool m_bActive;
};
