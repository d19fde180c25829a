/*
 * Keeps source, destination and level names in fixed-size slots, along with the panel-to-system
 * index maps, level masks and item counts that belong to them. Name text is guarded by a sequence
 * counter: SetName makes it odd, writes the slot and makes it even again, and CopyName repeats its
 * copy until the counter is even and unchanged across it. All three name methods find their slot
 * through NameSlot, so one range check serves them. The maps, masks and counts are plain fields
 * outside that scheme.
 */
#include "panel/name_table.h"

#include <string.h>

#include <chrono>
#include <thread>

namespace {

// With a limit of 64, -5 becomes 0, 70 becomes 64 and 12 stays 12, so a stored count never exceeds
// the arrays it describes.
int Clamp(int ct, int maxCt)
{
    if (ct < 0)
        return 0;
    return ct > maxCt ? maxCt : ct;
}

// A writer that is descheduled mid-name must not make a reader spin for its
// whole time slice. (The standard sleep: name tables use only common/base.)
void Backoff(unsigned& spins)
{
    // Sleeps on each 64th failed try, so a short wait is only spun through. The counter belongs to
    // the caller and must live across the whole wait; a fresh one per call would never reach 64.
    if (++spins % 64 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

CNameTable::CNameTable() : m_nameSeq(0)
{
    Init();
}

// Writes names with a plain memset, outside the counter and the writer flag, so it must not run
// while another thread reads or sets names. Zeroing whole slots also sets the terminators that
// SetName relies on.
void CNameTable::Init()
{
    memset(SourceName, 0, sizeof(SourceName));
    memset(DestName, 0, sizeof(DestName));
    memset(LevelName, 0, sizeof(LevelName));
    for (int i = 0; i < NAME_TABLE_SOURCES; ++i) {
        SourceRemap[i] = static_cast<TSrcDest>(i);
        SourceRemapReverse[i] = static_cast<TSrcDest>(i);
        SourceLevels[i] = SC_ALL_LEVELS;
    }
    for (int i = 0; i < NAME_TABLE_DESTS; ++i) {
        DestRemap[i] = static_cast<TSrcDest>(i);
        DestLevels[i] = SC_ALL_LEVELS;
    }
    // With a level count of 0, ValidOnLevel refuses every level although the masks are full, so
    // nothing is valid until SetMaxLevels has been called.
    MaxSources = 0;
    MaxDests = 0;
    MaxLevels = 0;
}

// Checks the index against the array size, not against MaxSources or its siblings, so names past
// the current count can still be stored and read.
char* CNameTable::NameSlot(eNameTableType type, int idx)
{
    switch (type) {
    case NAME_SOURCE:
    case NAME_INPUT:
        return idx >= 0 && idx < NAME_TABLE_SOURCES ? SourceName[idx] : nullptr;
    case NAME_DESTINATION:
        return idx >= 0 && idx < NAME_TABLE_DESTS ? DestName[idx] : nullptr;
    case NAME_LEVEL:
        return idx >= 0 && idx < NAME_TABLE_LEVELS ? LevelName[idx] : nullptr;
    default:
        return nullptr;
    }
}

const char* CNameTable::GetName(eNameTableType type, int idx, int) const
{
    return const_cast<CNameTable*>(this)->NameSlot(type, idx);
}

bool CNameTable::CopyName(eNameTableType type, int idx, char* pOut, size_t maxLen, int) const
{
    const char* pName = GetName(type, idx);
    if (pName == nullptr || pOut == nullptr || maxLen == 0)
        return false;
    // A maxLen of 4 copies four bytes and the last is then overwritten with the terminator, which
    // leaves three characters.
    const size_t n = maxLen < static_cast<size_t>(NAME_TABLE_NAME_SIZE) ? maxLen : NAME_TABLE_NAME_SIZE;
    unsigned spins = 0;
    for (;;) {
        const uint32_t before = m_nameSeq.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            for (size_t i = 0; i < n; ++i)
                pOut[i] = __atomic_load_n(&pName[i], __ATOMIC_RELAXED);
            // Keeps the byte loads ahead of the second counter load. Without it the check could
            // pass on a counter value read before the bytes, and a torn name would be accepted.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_nameSeq.load(std::memory_order_relaxed) == before)
                break;
        }
        Backoff(spins);
    }
    pOut[n - 1] = '\0';
    return true;
}

bool CNameTable::SetName(eNameTableType type, int idx, const char* pName, int)
{
    // Input names are refused here because NameSlot would hand back the source's slot for them.
    if (type == NAME_INPUT || pName == nullptr)
        return false;
    char* pSlot = NameSlot(type, idx);
    if (pSlot == nullptr)
        return false;

    unsigned spins = 0;
    // The flag is taken before the counter is read. Two writers starting from the same value could
    // otherwise make the counter even while one of them is still writing.
    while (m_nameWriter.test_and_set(std::memory_order_acquire))
        Backoff(spins);
    const uint32_t seq = m_nameSeq.load(std::memory_order_relaxed);
    m_nameSeq.store(seq + 1, std::memory_order_relaxed);
    // Orders the odd counter value before the name bytes: a reader that picks up a new byte then
    // also finds the counter changed and tries again.
    std::atomic_thread_fence(std::memory_order_release);
    bool ended = false;
    // After the end of the text the rest of the slot is zeroed and pName is not read further.
    // "CAM" stores three characters and seven zeros, so no tail of a longer old name remains.
    for (int i = 0; i < NAME_TABLE_NAME_LEN; ++i) {
        if (!ended && pName[i] == '\0')
            ended = true;
        __atomic_store_n(&pSlot[i], ended ? '\0' : pName[i], __ATOMIC_RELAXED);
    }
    // The 11th byte is never written: it stays the terminator from Init.
    m_nameSeq.store(seq + 2, std::memory_order_release);
    m_nameWriter.clear(std::memory_order_release);
    return true;
}

void CNameTable::SetMaxSources(int ct)
{
    MaxSources = Clamp(ct, NAME_TABLE_SOURCES);
}

void CNameTable::SetMaxDests(int ct)
{
    MaxDests = Clamp(ct, NAME_TABLE_DESTS);
}

void CNameTable::SetMaxLevels(int ct)
{
    MaxLevels = Clamp(ct, NAME_TABLE_LEVELS);
}

// After Init, mapping panel source 3 to system source 10 makes the reverse entry of 10 read 3,
// while the reverse entry of 3 still reads 3.
void CNameTable::SetSystemIndex(eNameTableType type, unsigned short panelIdx, unsigned short sysIdx)
{
    if (type == NAME_SOURCE && panelIdx < NAME_TABLE_SOURCES) {
        SourceRemap[panelIdx] = sysIdx;
        if (sysIdx < NAME_TABLE_SOURCES)
            SourceRemapReverse[sysIdx] = panelIdx;
    } else if (type == NAME_DESTINATION && panelIdx < NAME_TABLE_DESTS) {
        DestRemap[panelIdx] = sysIdx;
    }
}

unsigned short CNameTable::GetSystemIndex(eNameTableType type, unsigned short panelIdx) const
{
    if (type == NAME_SOURCE && panelIdx < NAME_TABLE_SOURCES)
        return SourceRemap[panelIdx];
    if (type == NAME_DESTINATION && panelIdx < NAME_TABLE_DESTS)
        return DestRemap[panelIdx];
    return NAME_TABLE_NO_INDEX;
}

unsigned short CNameTable::GetPanelIndex(eNameTableType type, unsigned short sysIdx) const
{
    if (type == NAME_SOURCE && sysIdx < NAME_TABLE_SOURCES)
        return SourceRemapReverse[sysIdx];
    return NAME_TABLE_NO_INDEX;
}

bool CNameTable::SetValidLevels(eNameTableType type, unsigned short panelIdx, unsigned short levels)
{
    if (type == NAME_SOURCE && panelIdx < NAME_TABLE_SOURCES) {
        SourceLevels[panelIdx] = levels;
        return true;
    }
    if (type == NAME_DESTINATION && panelIdx < NAME_TABLE_DESTS) {
        DestLevels[panelIdx] = levels;
        return true;
    }
    return false;
}

// The array bound on levelIdx also keeps the shift in range. With mask 0x0005 and a level count of
// 2, level 0 is valid, but level 2 is refused although its bit is set.
bool CNameTable::ValidOnLevel(const TLevel* levels, int count, unsigned short idx, int levelIdx) const
{
    if (idx >= count || levelIdx < 0 || levelIdx >= NAME_TABLE_LEVELS || levelIdx >= MaxLevels)
        return false;
    return (levels[idx] & (1u << levelIdx)) != 0;
}

bool CNameTable::SrceValidOnLevel(unsigned short srce, int levelIdx) const
{
    return ValidOnLevel(SourceLevels, NAME_TABLE_SOURCES, srce, levelIdx);
}

bool CNameTable::DestValidOnLevel(unsigned short dest, int levelIdx) const
{
    return ValidOnLevel(DestLevels, NAME_TABLE_DESTS, dest, levelIdx);
}
