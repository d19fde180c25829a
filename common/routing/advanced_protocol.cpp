/*
 * Translates between a port's numbers and system numbers for routes, outputs and names. With a
 * router map, routes are looked up level by level and one may split into several; without a map,
 * the source and destination offsets are added on input and subtracted on output. The RemapOnInput
 * and RemapOnOutput overloads fill the caller's arrays and return the entry count, while
 * GetPhysicalRoute and GetLogicalRoute handle a single level. Init puts the options back to their
 * defaults, so the setters, SetRouterMap among them, have to come after it.
 */
#include "common/routing/advanced_protocol.h"

#include <string.h>

#include "common/routing/protocol_context.h"
#include "common/routing/router_manager.h"
#include "config/sc_config.h"

namespace {
int TrailingZeros(TLevel mask)
{
    int n = 0;
    // A mask of 0 gives SC_MAX_LEVELS. SetControllingLevelShift returns early on zero masks, so it
    // does not shift by that amount.
    while (n < static_cast<int>(SC_MAX_LEVELS) && (mask & (1u << n)) == 0)
        ++n;
    return n;
}

// A number moved by an offset, or 65535 when it leaves 0..65534: a wire
// number must not wrap round into a valid one.
TSrcDest Moved(TSrcDest n, int64_t offset)
{
    // Computed in 64 bits so that a large offset cannot overflow. 65530 moved by 10 is 65540 and 3
    // moved by -5 is -2; both give SRCDEST_NONE.
    const int64_t v = static_cast<int64_t>(n) + offset;
    if (v < 0 || v >= SRCDEST_NONE)
        return SRCDEST_NONE;
    return static_cast<TSrcDest>(v);
}

// Collects (number, number, level) triples into parallel arrays: a pair equal
// to entry 0 joins it, any other pair starts a new entry.
class CRouteList {
public:
    // Keeps pointers only: the three arrays belong to the caller and need room for
    // ADV_REMAP_MAX_ROUTES entries.
    CRouteList(uint16_t* a, uint16_t* b, TLevel* levels) : m_a(a), m_b(b), m_levels(levels), m_count(0) {}
    void Add(uint16_t a, uint16_t b, unsigned level)
    {
        if (level > 15)
            return;
        // A route that maps alike on all its levels fills one entry. A pair first stored in a
        // later entry gets another entry each time it returns.
        if (m_count > 0 && m_a[0] == a && m_b[0] == b) {
            m_levels[0] = static_cast<TLevel>(m_levels[0] | LevelBit(level));
            return;
        }
        if (m_count >= ADV_REMAP_MAX_ROUTES)
            return;
        m_a[m_count] = a;
        m_b[m_count] = b;
        m_levels[m_count] = LevelBit(level);
        ++m_count;
    }
    int Count() const { return m_count; }

private:
    uint16_t* m_a;
    uint16_t* m_b;
    TLevel* m_levels;
    int m_count;
};

// The same for destinations or outputs alone.
class CDestList {
public:
    CDestList(uint16_t* d, TLevel* levels) : m_d(d), m_levels(levels), m_count(0) {}
    void Add(uint16_t d, unsigned level)
    {
        if (level > 15)
            return;
        if (m_count > 0 && m_d[0] == d) {
            m_levels[0] = static_cast<TLevel>(m_levels[0] | LevelBit(level));
            return;
        }
        if (m_count >= ADV_REMAP_MAX_ROUTES)
            return;
        m_d[m_count] = d;
        m_levels[m_count] = LevelBit(level);
        ++m_count;
    }
    int Count() const { return m_count; }

private:
    uint16_t* m_d;
    TLevel* m_levels;
    int m_count;
};
}  // namespace

// ------------------------------------------------------------ lifecycle

CAdvancedProtocol::CAdvancedProtocol()
{
    ResetOptions();
}

// Also puts the periodic refresh back at destination 0 and drops the router map. The range ends
// are 0-based and inclusive, hence the - 1.
void CAdvancedProtocol::ResetOptions()
{
    AttachedDeviceId = -1;
    ControllingProtocol = false;
    ControllingLevels = 0;
    ValidDestStart = 0;
    ValidDestEnd = SC_MAX_DESTS - 1;
    ValidLevels = SC_ALL_LEVELS;
    SourceOffset = 0;
    DestinationOffset = 0;
    AllowUpdatesAsTakes = false;
    PeriodicRefresh = false;
    PeriodicRefreshTimeMs = 0;
    PeriodicRefreshCurrent = 0;
    PeriodicPoll = false;
    PeriodicPollTimeMs = 0;
    RefreshRoutesOnNewConnection = false;
    SendDeviceNotifications = false;
    AllowIdleSourceIO = false;
    RouterMap = nullptr;
    m_bLockResponseToTake = false;
}

void CAdvancedProtocol::Init(CProtocolContext* pPm)
{
    ResetOptions();
    CProtocol::Init(pPm);
}

// ------------------------------------------------------------ options

void CAdvancedProtocol::SetControllingProtocol(bool controlling, TLevel levels)
{
    ControllingProtocol = controlling;
    ControllingLevels = levels;
}

// The level shift is worked out from the stored controlling and valid levels, so both must be set
// before SetControllingLevelShift runs. The settings pointer is read without a test and must not
// be null.
void CAdvancedProtocol::ApplyPortOptions(const SPortSettings* s)
{
    SetSrceDestOffsets(s->SourceOffset, s->DestOffset);
    SetControllingProtocol(s->Controlling, s->ControllingLevels);
    SetValidRange(s->ValidDestStart, s->ValidDestEnd, s->ValidLevels);
    if (s->Controlling && s->ControllingLevels != s->ValidLevels)
        SetControllingLevelShift();
    SetUpdatesAsTakes(s->AllowUpdatesAsTakes);
    SetPeriodicRefresh(s->PeriodicRefresh, s->PeriodicRefreshTimeMs);
    SetPeriodicPoll(s->PeriodicPoll, s->PeriodicPollTimeMs);
    SetRefreshOnNewConnection(s->RefreshRoutesOnNewConnection);
}

// The map pointer is stored as it is, so the map has to outlive its use here. The level shift goes
// to 0 because the map gives the level of each route itself. If no router has this id, map and
// shift stay as they were.
bool CAdvancedProtocol::UseRouterOfDevice(CRouterManager* pRouters, int deviceId)
{
    CRouter* pRouter = pRouters != nullptr ? pRouters->FindRouterById(deviceId) : nullptr;
    if (pRouter == nullptr)
        return false;
    SetRouterMap(pRouter->GetRouterMap());
    SetLevelShift(0);
    return true;
}

void CAdvancedProtocol::SetSrceDestOffsets(int srce, int dest)
{
    SourceOffset = srce;
    DestinationOffset = dest;
}

void CAdvancedProtocol::SetValidRange(TSrcDest start, TSrcDest end, TLevel levels)
{
    // Settings count destinations from 1 and use 0 for no limit: 17 and 32 become 16 and 31, while
    // 0 and 0 give the whole range. An end above SC_MAX_DESTS is stored as given and limited in
    // GetSystemValidDestEnd.
    ValidDestStart = start == 0 ? 0 : static_cast<TSrcDest>(start - 1);
    ValidDestEnd = end == 0 ? static_cast<TSrcDest>(SC_MAX_DESTS - 1) : static_cast<TSrcDest>(end - 1);
    ValidLevels = levels;
}

void CAdvancedProtocol::SetControllingLevelShift()
{
    if (!ControllingProtocol || ControllingLevels == 0 || ValidLevels == 0 || ControllingLevels == ValidLevels)
        return;
    // Both masks are moved down to bit 0 and must then show the same pattern. Controlling 0x0003
    // with valid 0x0030 gives 0 and 4, both patterns 3, so the shift is 4. With valid 0x0050 the
    // patterns 3 and 5 differ and the shift is 0.
    const int tc = TrailingZeros(ControllingLevels);
    const int tv = TrailingZeros(ValidLevels);
    int shift = tv - tc;
    if ((ControllingLevels >> tc) != (ValidLevels >> tv))
        shift = 0;
    SetLevelShift(shift);
}

void CAdvancedProtocol::SetPeriodicRefresh(bool enable, int ms)
{
    PeriodicRefresh = enable;
    PeriodicRefreshTimeMs = enable ? ms : 0;
}

void CAdvancedProtocol::SetPeriodicPoll(bool enable, int ms)
{
    PeriodicPoll = enable;
    PeriodicPollTimeMs = enable ? ms : 0;
}

void CAdvancedProtocol::SetRouterMap(CRouterMap* pMap)
{
    RouterMap = pMap;
}

TSrcDest CAdvancedProtocol::GetSystemValidDestEnd() const
{
    return ValidDestEnd < SC_MAX_DESTS ? ValidDestEnd : static_cast<TSrcDest>(SC_MAX_DESTS - 1);
}

// Returns the present destination and stores the next, going round the valid range: 16 to 18 gives
// 16, 17, 18, 16. A stored position outside the range, such as 0 after a reset, first moves to the
// range start.
TSrcDest CAdvancedProtocol::IncrementRefreshCurrent()
{
    if (PeriodicRefreshCurrent < ValidDestStart || PeriodicRefreshCurrent > ValidDestEnd)
        PeriodicRefreshCurrent = ValidDestStart;
    const TSrcDest current = PeriodicRefreshCurrent;
    // Testing for the end before adding 1 also keeps the 16-bit number from wrapping.
    if (current >= ValidDestEnd)
        PeriodicRefreshCurrent = ValidDestStart;
    else
        PeriodicRefreshCurrent = static_cast<TSrcDest>(current + 1);
    return current;
}

// ------------------------------------------------------------ option queries

bool CAdvancedProtocol::IsDestValid(TSrcDest dest, unsigned levelIdx)
{
    return IsDestValid(dest) && HasLevel(ValidLevels, levelIdx);
}

bool CAdvancedProtocol::IsDestValid(TSrcDest dest)
{
    return dest >= ValidDestStart && dest <= ValidDestEnd;
}

bool CAdvancedProtocol::IsControllingProtocol(TSrcDest, unsigned levelIdx)
{
    return ControllingProtocol && HasLevel(ControllingLevels, levelIdx);
}

bool CAdvancedProtocol::IsControllingProtocol(TSrcDest)
{
    return ControllingProtocol;
}

bool CAdvancedProtocol::IsUpdateValidAsTake(TSrcDest dest, unsigned levelIdx)
{
    return IsDestValid(dest, levelIdx) && AllowUpdatesAsTakes;
}

bool CAdvancedProtocol::IsUpdateValidAsTake(TSrcDest dest)
{
    return IsDestValid(dest) && AllowUpdatesAsTakes;
}

// Port number to system number; RemapDestOnOutput goes the other way. With an offset of 16, port
// destination 3 is system 19, and system destination 5 has no port number.
TSrcDest CAdvancedProtocol::RemapDestOnInput(TSrcDest d)
{
    if (d == SRCDEST_NONE)
        return SRCDEST_NONE;
    return Moved(d, DestinationOffset);
}

TSrcDest CAdvancedProtocol::RemapDestOnOutput(TSrcDest d)
{
    if (DestinationOffset == 0 || d == SRCDEST_NONE)
        return d;
    if (static_cast<int64_t>(d) < DestinationOffset)
        return SRCDEST_NONE;
    return Moved(d, -static_cast<int64_t>(DestinationOffset));
}

TSrcDest CAdvancedProtocol::RemapSrceOnInput(TSrcDest s)
{
    if (s == SRCDEST_IDLE || s == SRCDEST_NONE)
        return s;
    const TSrcDest r = Moved(s, SourceOffset);
    // With an offset of 100, source 9899 would land on 9999 and read as idle, so it becomes none.
    // RemapSrceOnOutput applies the same rule to system source 10099.
    return r == SRCDEST_IDLE ? SRCDEST_NONE : r;  // only 9999 itself is the idle source
}

TSrcDest CAdvancedProtocol::RemapSrceOnOutput(TSrcDest s)
{
    if (s == SRCDEST_IDLE || s == SRCDEST_NONE || SourceOffset == 0)
        return s;
    if (static_cast<int64_t>(s) < SourceOffset)
        return SRCDEST_NONE;
    const TSrcDest r = Moved(s, -static_cast<int64_t>(SourceOffset));
    return r == SRCDEST_IDLE ? SRCDEST_NONE : r;
}

// ------------------------------------------------------------ one level

void CAdvancedProtocol::GetPhysicalRoute(TSrcDest src, TSrcDest dest, unsigned levelIdx, TInput& newInput,
                                         TOutput& newOutput, TLevelIndex& newLevIdx)
{
    // Results are not range-checked: callers must reject SRCDEST_NONE and level index 0
    // themselves. Level indexes count from 1, so without a map level 2 comes back as 3.
    if (RouterMap != nullptr) {
        newOutput = RouterMap->GetOutput(dest, levelIdx);
        // A monitor destination's source is the destination it shows, which
        // the router knows by its output (as in RemapOnOutput).
        newInput = RouterMap->IsDestOutputMonitor(dest) ? RouterMap->GetOutput(src, levelIdx)
                                                        : RouterMap->GetInput(src, levelIdx);
        newLevIdx = RouterMap->GetOutputLevelIdx(dest, levelIdx);
    } else {
        newOutput = RemapDestOnOutput(dest);
        newInput = RemapSrceOnOutput(src);
        newLevIdx = static_cast<TLevelIndex>(levelIdx + 1);
    }
    // Placed after both branches, so idle replaces whatever the lookup returned for the source, on
    // a monitor destination too.
    if (src == SRCDEST_IDLE)
        newInput = SRCDEST_IDLE;
}

void CAdvancedProtocol::GetLogicalRoute(TInput input, TOutput output, unsigned levelIdx, TSrcDest& newSrc,
                                        TSrcDest& newDst, TLevelIndex& newLevIdx)
{
    if (RouterMap != nullptr) {
        // Output and input are looked up separately and form a route only if both belong to the
        // same system level. An output on level index 2 with an input on 3 gives none and level
        // index 0.
        const sOpDst* out = RouterMap->GetDestination(output, levelIdx);
        TSrcDest src = SRCDEST_NONE;
        TLevelIndex srcLev = 0;
        if (input == SRCDEST_IDLE) {
            if (out != nullptr) {
                // Idle is not looked up as a source, so it takes the destination's level and
                // thereby passes the level comparison below.
                src = SRCDEST_IDLE;
                srcLev = out->LevIdx;
            }
        } else if (out != nullptr && RouterMap->IsDestOutputMonitor(out->Dest)) {
            // The "input" of a monitor output is the output it shows.
            if (const sOpDst* shown = RouterMap->GetDestination(input, levelIdx)) {
                // If the shown output is not in the map, src stays none; the number is not tried
                // as an ordinary input, since it names an output.
                src = shown->Dest;
                srcLev = shown->LevIdx;
            }
        } else if (const sIpSrc* in = RouterMap->GetSource(input, levelIdx)) {
            src = in->Srce;
            srcLev = in->LevIdx;
        }
        // Index 0 is excluded by itself, because srcLev starts at 0 and an unknown input would
        // otherwise match it.
        if (out != nullptr && out->LevIdx != 0 && srcLev == out->LevIdx) {
            newDst = out->Dest;
            newSrc = src;
            newLevIdx = out->LevIdx;
            return;
        }
        // Router numbers the map does not pair are no system route: taken
        // as system numbers they would overwrite an unrelated destination.
        newDst = SRCDEST_NONE;
        newSrc = SRCDEST_NONE;
        newLevIdx = 0;
        return;
    }
    // A router report comes in: port numbers become system numbers.
    newDst = RemapDestOnInput(output);
    newSrc = RemapSrceOnInput(input);
    newLevIdx = static_cast<TLevelIndex>(levelIdx + 1);
}

bool CAdvancedProtocol::CheckDestOutputMonitor(TSrcDest dest)
{
    return RouterMap != nullptr && RouterMap->IsDestOutputMonitor(dest);
}

// ------------------------------------------------------------ level masks

int CAdvancedProtocol::RemapOnInput(TInput in_src, TOutput in_dest, TLevel in_levels, TSrcDest* sources,
                                    TSrcDest* dests, TLevel* levels)
{
    if (sources == nullptr || dests == nullptr || levels == nullptr)
        return 0;
    if (in_src == SRCDEST_NONE || in_dest == SRCDEST_NONE || in_levels == 0)
        return 0;
    // Without a map the level mask passes whole, as one entry, and the numbers are only moved by
    // the offsets. SC_MAX_DESTS and SC_MAX_SOURCES are not applied, so a caller that needs those
    // limits tests them.
    if (RouterMap == nullptr) {
        sources[0] = RemapSrceOnInput(in_src);
        dests[0] = RemapDestOnInput(in_dest);
        levels[0] = in_levels;
        return (sources[0] == SRCDEST_NONE || dests[0] == SRCDEST_NONE) ? 0 : 1;
    }
    CRouteList list(sources, dests, levels);
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(in_levels, i))
            continue;
        const sOpDst* out = RouterMap->GetDestination(in_dest, i);
        if (out == nullptr)
            continue;
        TSrcDest src;
        TLevelIndex srcLev;
        if (in_src == SRCDEST_IDLE) {
            src = SRCDEST_IDLE;
            srcLev = out->LevIdx;
        } else if (RouterMap->IsDestOutputMonitor(out->Dest)) {
            // Monitor entries are logical destinations, so the router output
            // is tested through its destination, as on the way out.
            // A monitor shows another output: the source is that output's
            // logical destination.
            const sOpDst* shown = RouterMap->GetDestination(in_src, i);
            if (shown == nullptr)
                continue;
            src = shown->Dest;
            srcLev = shown->LevIdx;
        } else {
            const sIpSrc* in = RouterMap->GetSource(in_src, i);
            if (in == nullptr)
                continue;
            src = in->Srce;
            srcLev = in->LevIdx;
        }
        // The same level pairing as in GetLogicalRoute; the upper limit keeps LevIdx - 1 a level
        // the mask can hold.
        if (out->LevIdx == 0 || srcLev != out->LevIdx || out->LevIdx > SC_MAX_LEVELS)
            continue;
        if (out->Dest >= SC_MAX_DESTS || (src >= SC_MAX_SOURCES && src != SRCDEST_IDLE))
            continue;
        // The system level may differ from the router level i, so it is taken from the map entry:
        // LevIdx 3 adds level 2.
        list.Add(src, out->Dest, static_cast<unsigned>(out->LevIdx - 1));
    }
    return list.Count();
}

// For messages that name an output but no source, such as locks. Without a map a zero level mask
// still gives one entry; with a map it gives none.
int CAdvancedProtocol::RemapOnInput(TOutput in_dest, TLevel in_levels, TSrcDest* dests, TLevel* levels)
{
    if (dests == nullptr || levels == nullptr)
        return 0;
    if (RouterMap == nullptr) {
        dests[0] = RemapDestOnInput(in_dest);
        levels[0] = in_levels;
        return dests[0] == SRCDEST_NONE ? 0 : 1;
    }
    CDestList list(dests, levels);
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(in_levels, i))
            continue;
        const sOpDst* out = RouterMap->GetDestination(in_dest, i);
        if (out == nullptr || out->LevIdx == 0 || out->LevIdx > SC_MAX_LEVELS || out->Dest >= SC_MAX_DESTS)
            continue;
        list.Add(out->Dest, static_cast<unsigned>(out->LevIdx - 1));
    }
    return list.Count();
}

int CAdvancedProtocol::RemapOnOutput(TSrcDest out_src, TSrcDest out_dest, TLevel out_levels, TInput* sources,
                                     TOutput* dests, TLevel* levels)
{
    if (sources == nullptr || dests == nullptr || levels == nullptr)
        return 0;
    if (RouterMap == nullptr) {
        sources[0] = RemapSrceOnOutput(out_src);
        dests[0] = RemapDestOnOutput(out_dest);
        levels[0] = out_levels;
        return (sources[0] == SRCDEST_NONE || dests[0] == SRCDEST_NONE) ? 0 : 1;
    }
    const bool monitor = RouterMap->IsDestOutputMonitor(out_dest);
    CRouteList list(sources, dests, levels);
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(out_levels, i))
            continue;
        const TOutput output = RouterMap->GetOutput(out_dest, i);
        const TLevelIndex rl = RouterMap->GetOutputLevelIdx(out_dest, i);
        TInput input;
        // Idle is tested before the monitor case, so clearing a monitor sends idle and does not
        // look up an output for it.
        if (out_src == SRCDEST_IDLE)
            input = SRCDEST_IDLE;
        else if (monitor)
            input = RouterMap->GetOutput(out_src, i);
        else
            input = RouterMap->GetInput(out_src, i);
        // A level that lacks an output, input or router level is left out while the others still
        // go, so the result may cover fewer levels than asked for.
        if (output == OUTPUT_NONE || input == INPUT_NONE || rl < 1 || rl > static_cast<int>(SC_MAX_LEVELS))
            continue;
        list.Add(input, output, static_cast<unsigned>(rl - 1));
    }
    return list.Count();
}

int CAdvancedProtocol::RemapOnOutput(TSrcDest out_dest, TLevel out_levels, TOutput* dests, TLevel* levels)
{
    if (dests == nullptr || levels == nullptr)
        return 0;
    if (RouterMap == nullptr) {
        dests[0] = RemapDestOnOutput(out_dest);
        levels[0] = out_levels;
        return dests[0] == SRCDEST_NONE ? 0 : 1;
    }
    CDestList list(dests, levels);
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(out_levels, i))
            continue;
        const TOutput output = RouterMap->GetOutput(out_dest, i);
        const TLevelIndex rl = RouterMap->GetOutputLevelIdx(out_dest, i);
        if (output == OUTPUT_NONE || rl < 1 || rl > static_cast<int>(SC_MAX_LEVELS))
            continue;
        list.Add(output, static_cast<unsigned>(rl - 1));
    }
    return list.Count();
}

// ------------------------------------------------------------ names

CNameTable* CAdvancedProtocol::SystemNameTable(bool lcd_display) const
{
    // The protocol manager or its name tables may be absent; null then makes GetSystemName and
    // SetSystemName return false.
    INameTables* ntm = ProtocolManager != nullptr ? ProtocolManager->GetNametableManager() : nullptr;
    if (ntm == nullptr)
        return nullptr;
    return lcd_display ? ntm->GetSystemLongNameTable() : ntm->GetSystemShortNameTable();
}

// Applies the same offsets as for incoming routes, so names and crosspoints agree: with a
// destination offset of 16, name 2 belongs to system destination 18. Levels are not moved, and the
// router map is not consulted.
TSrcDest CAdvancedProtocol::NameItem(eNameTableType type, int idx)
{
    // Tested as an int before the cast; 65537 would otherwise become item 1.
    if (idx < 0 || idx >= SRCDEST_NONE)
        return SRCDEST_NONE;
    const TSrcDest n = static_cast<TSrcDest>(idx);
    switch (type) {
    case NAME_DESTINATION:
        return RemapDestOnInput(n);
    case NAME_SOURCE:
        return RemapSrceOnInput(n);
    case NAME_LEVEL:
        return n;
    default:
        return SRCDEST_NONE;
    }
}

bool CAdvancedProtocol::GetSystemName(eNameTableType type, bool lcd_display, int idx, char* pName, int maxLen,
                                      int optIdx)
{
    CNameTable* table = SystemNameTable(lcd_display);
    const TSrcDest item = NameItem(type, idx);
    // The buffer must have room for a full table name; a shorter one is refused, so no name is cut
    // to fit.
    if (table == nullptr || pName == nullptr || item == SRCDEST_NONE || maxLen < NAME_TABLE_NAME_SIZE)
        return false;
    return table->CopyName(type, item, pName, static_cast<size_t>(maxLen), optIdx);
}

bool CAdvancedProtocol::SetSystemName(eNameTableType type, bool lcd_display, int idx, const char* pName,
                                      int optIdx)
{
    CNameTable* table = SystemNameTable(lcd_display);
    const TSrcDest item = NameItem(type, idx);
    if (table == nullptr || pName == nullptr || item == SRCDEST_NONE)
        return false;
    return table->SetName(type, item, pName, optIdx);
}
