// One name table: the names people see for sources, destinations and levels,
// and, for a panel, its own numbering of sources and destinations (panel
// index 0..63 -> system index) with the reverse map for sources.
//
// Owned by: CNameTableManager (two system tables and a pool of 16, reached
//           through INameTables below).
// Threads:  filled by the configuration thread while the protocols are
//           stopped; at run time read by panels and protocols and written
//           only by name-setting commands (SetName on a protocol thread).
// Locking:  none for the maps, counts and level masks. Names: a stored name
//           always keeps its terminator in the 11th byte, so a reader of
//           GetName's pointer never runs past it; a reader that must not see
//           a half-written name copies it with CopyName, which retries while
//           a SetName is in progress.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "common/base/linked_list.h"
#include "common/base/sc_types.h"

enum eNameTableType {
    NAME_SOURCE = 0,
    NAME_DESTINATION = 1,
    NAME_LEVEL = 2,
    NAME_INPUT = 3,  // reads the source names; there is no list of its own
    NAME_MAX = 4,
};

const int NAME_TABLE_SOURCES = 64;
const int NAME_TABLE_DESTS = 64;
const int NAME_TABLE_LEVELS = SC_MAX_LEVELS;
const int NAME_TABLE_NAME_LEN = 10;                      // characters kept
const int NAME_TABLE_NAME_SIZE = NAME_TABLE_NAME_LEN + 1;  // with terminator
const unsigned short NAME_TABLE_NO_INDEX = 0xFFFF;

class CNameTable : public CLinkItem {
public:
    CNameTable();
    CNameTable(const CNameTable&) = delete;
    CNameTable& operator=(const CNameTable&) = delete;

    // Empty names, identity remaps, every item on every level, counts 0.
    void Init();

    // Stored name (terminated, at most 10 characters), or null for an unknown
    // type or an index out of range. optIdx is not used.
    const char* GetName(eNameTableType type, int idx, int optIdx = 0) const;
    // Copies the name into pOut (always terminated, cut to maxLen - 1
    // characters) without ever showing a half-written name. False when
    // GetName has none or pOut cannot hold a terminator.
    bool CopyName(eNameTableType type, int idx, char* pOut, size_t maxLen, int optIdx = 0) const;
    // Stores at most 10 characters of pName for a source, destination or
    // level. False for another type (input included), a bad index or no text.
    bool SetName(eNameTableType type, int idx, const char* pName, int optIdx = 0);

    // Counts are clamped to 0..64 (0..16 for levels): a negative count from
    // a file must not become a huge unsigned count.
    void SetMaxSources(int ct);
    void SetMaxDests(int ct);
    void SetMaxLevels(int ct);
    uint16_t GetMaxSource() const { return static_cast<uint16_t>(MaxSources); }
    uint16_t GetMaxDest() const { return static_cast<uint16_t>(MaxDests); }
    int GetMaxLevel() const { return MaxLevels; }

    // Maps a panel source or destination to a system index. For sources with
    // a system index below 64 the reverse entry is set too; the reverse entry
    // of an earlier mapping is left as it was.
    void SetSystemIndex(eNameTableType type, unsigned short panelIdx, unsigned short sysIdx);
    // System index of a panel source or destination; 0xFFFF otherwise.
    unsigned short GetSystemIndex(eNameTableType type, unsigned short panelIdx) const;
    // Panel index of a system source; 0xFFFF otherwise (destinations have no
    // reverse map).
    unsigned short GetPanelIndex(eNameTableType type, unsigned short sysIdx) const;

    // False when nothing was stored (another type or an index out of range).
    bool SetValidLevels(eNameTableType type, unsigned short panelIdx, unsigned short levels);
    // True when the index is in range, levelIdx is below 16 and below the
    // table's level count, and the item's mask has that level.
    bool SrceValidOnLevel(unsigned short srce, int levelIdx) const;
    bool DestValidOnLevel(unsigned short dest, int levelIdx) const;

    char SourceName[NAME_TABLE_SOURCES][NAME_TABLE_NAME_SIZE];
    TSrcDest SourceRemap[NAME_TABLE_SOURCES];         // panel source -> system source
    TSrcDest SourceRemapReverse[NAME_TABLE_SOURCES];  // system source -> panel source
    TLevel SourceLevels[NAME_TABLE_SOURCES];          // levels each panel source exists on
    char DestName[NAME_TABLE_DESTS][NAME_TABLE_NAME_SIZE];
    TSrcDest DestRemap[NAME_TABLE_DESTS];  // panel destination -> system destination
    TLevel DestLevels[NAME_TABLE_DESTS];   // levels each panel destination exists on
    char LevelName[NAME_TABLE_LEVELS][NAME_TABLE_NAME_SIZE];
    int MaxSources;  // 0..64
    int MaxDests;    // 0..64
    int MaxLevels;   // 0..16

private:
    char* NameSlot(eNameTableType type, int idx);
    bool ValidOnLevel(const TLevel* levels, int count, unsigned short idx, int levelIdx) const;

    // Even while no name is being written; SetName makes it odd for the
    // duration of its write. m_nameWriter keeps two writers apart.
    std::atomic<uint32_t> m_nameSeq;
    std::atomic_flag m_nameWriter = ATOMIC_FLAG_INIT;
};

// The system's two name tables and the pool of tables lent to panels, as
// protocols reach them (CNameTableManager is the one implementation).
class INameTables {
public:
    virtual ~INameTables() {}

    virtual CNameTable* GetSystemShortNameTable() = 0;
    virtual CNameTable* GetSystemLongNameTable() = 0;
    // A free pool table, or null when none is free.
    virtual CNameTable* AllocateNameTable() = 0;
    // Null, the system tables and tables not lent change nothing.
    virtual void ReleaseNameTable(CNameTable* nt) = 0;
};
