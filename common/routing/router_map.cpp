/*
 * Holds one router's numbering in both directions. Each of the two mapping setters writes a
 * forward entry and, if still free, the matching reverse entry, so a single call serves lookups
 * both ways. Stored level indexes are one higher than the real index, which lets zero mean
 * unmapped; a caller subtracts one before using them. Lookups check their indexes and answer with
 * an empty value instead of reading outside the tables.
 */
#include "common/routing/router_map.h"

namespace {

// The parameters are unsigned, so a negative number passed in turns into a huge one and fails the
// same upper-bound test.
bool InMap(unsigned number, unsigned levelIdx)
{
    return number < static_cast<unsigned>(ROUTER_MAP_ENTRIES) && levelIdx < static_cast<unsigned>(ROUTER_MAP_LEVELS);
}

}  // namespace

CRouterMap::CRouterMap()
{
    Init();
}

void CRouterMap::Init()
{
    for (int i = 0; i < ROUTER_MAP_ENTRIES; ++i) {
        for (int l = 0; l < ROUTER_MAP_LEVELS; ++l) {
            SourceInput[i][l] = INPUT_NONE;
            DestinationOutput[i][l] = OUTPUT_NONE;
            DestinationOutputLevel[i][l] = 0;
            // LevIdx alone marks a reverse entry as empty; the number beside it cannot, since 0 is
            // a valid source or destination.
            InputSource[i][l].LevIdx = 0;
            InputSource[i][l].Srce = 0;
            OutputDestination[i][l].LevIdx = 0;
            OutputDestination[i][l].Dest = 0;
        }
    }
    for (int m = 0; m < ROUTER_MAP_MONITORS; ++m) {
        InputMonitorOutputs[m] = OUTPUT_NONE;
        OutputMonitorOutputs[m] = OUTPUT_NONE;
    }
}

// Scans from bit 0 upwards, so a mask of 0x000C gives 2.
int CRouterMap::LevelToIdx(TLevel level)
{
    for (int i = 0; i < ROUTER_MAP_LEVELS; ++i) {
        if (level & (1u << i))
            return i;
    }
    return -1;
}

void CRouterMap::SetRouterDestOutput(unsigned dest, unsigned levelIdx, unsigned output, TLevel routerLevel)
{
    if (!InMap(dest, levelIdx) || output >= static_cast<unsigned>(ROUTER_MAP_ENTRIES) || routerLevel == 0)
        return;
    // The empty mask was refused above because LevelToIdx would give -1 for it, and r indexes the
    // reverse table. Example: dest 5, levelIdx 0, output 12, routerLevel 0x0004 gives r = 2, a
    // forward entry of output 12 with level 3, and a reverse entry at [12][2] of LevIdx 1, Dest 5.
    const int r = LevelToIdx(routerLevel);
    DestinationOutput[dest][levelIdx] = static_cast<TOutput>(output);
    DestinationOutputLevel[dest][levelIdx] = static_cast<TLevelIndex>(r + 1);
    sOpDst& reverse = OutputDestination[output][r];
    // If destination 9 is then mapped to the same output and router level, its forward entry is
    // written too, but GetDestination(12, 2) goes on giving destination 5.
    if (reverse.LevIdx == 0) {
        reverse.LevIdx = static_cast<TLevelIndex>(levelIdx + 1);
        reverse.Dest = static_cast<TSrcDest>(dest);
    }
}

void CRouterMap::SetRouterSrceInput(unsigned srce, unsigned levelIdx, unsigned input, TLevel routerLevel)
{
    if (!InMap(srce, levelIdx) || input >= static_cast<unsigned>(ROUTER_MAP_ENTRIES) || routerLevel == 0)
        return;
    const int r = LevelToIdx(routerLevel);
    // Unlike for outputs, the router level is not kept in the forward direction; only the reverse
    // entry's position records it.
    SourceInput[srce][levelIdx] = static_cast<TInput>(input);
    sIpSrc& reverse = InputSource[input][r];
    if (reverse.LevIdx == 0) {
        reverse.LevIdx = static_cast<TLevelIndex>(levelIdx + 1);
        reverse.Srce = static_cast<TSrcDest>(srce);
    }
}

TInput CRouterMap::GetInput(unsigned srce, unsigned levelIdx) const
{
    return InMap(srce, levelIdx) ? SourceInput[srce][levelIdx] : INPUT_NONE;
}

TOutput CRouterMap::GetOutput(unsigned dest, unsigned levelIdx) const
{
    return InMap(dest, levelIdx) ? DestinationOutput[dest][levelIdx] : OUTPUT_NONE;
}

TLevelIndex CRouterMap::GetOutputLevelIdx(unsigned dest, unsigned levelIdx) const
{
    return InMap(dest, levelIdx) ? DestinationOutputLevel[dest][levelIdx] : 0;
}

// Here levelIdx is a router level, not a system level. The result points into the map itself, so a
// later Init empties the entry it refers to.
const sIpSrc* CRouterMap::GetSource(unsigned input, unsigned levelIdx) const
{
    if (!InMap(input, levelIdx) || InputSource[input][levelIdx].LevIdx == 0)
        return nullptr;
    return &InputSource[input][levelIdx];
}

const sOpDst* CRouterMap::GetDestination(unsigned output, unsigned levelIdx) const
{
    if (!InMap(output, levelIdx) || OutputDestination[output][levelIdx].LevIdx == 0)
        return nullptr;
    return &OutputDestination[output][levelIdx];
}

bool CRouterMap::IsDestOutputMonitor(unsigned output) const
{
    // Unused monitor slots hold OUTPUT_NONE, 65535. Without this check, asking about that value
    // would match an unused slot and report a monitor.
    if (output > 63)
        return false;
    for (int m = 0; m < ROUTER_MAP_MONITORS; ++m) {
        if (OutputMonitorOutputs[m] == output)
            return true;
    }
    return false;
}

// Only the monitor number is checked; output is stored as given, so OUTPUT_NONE can be passed to
// clear a slot.
void CRouterMap::SetInputMonitorDest(unsigned mon, TInput output)
{
    if (mon < static_cast<unsigned>(ROUTER_MAP_MONITORS))
        InputMonitorOutputs[mon] = output;
}

void CRouterMap::SetOutputMonitorDest(unsigned mon, TInput output)
{
    if (mon < static_cast<unsigned>(ROUTER_MAP_MONITORS))
        OutputMonitorOutputs[mon] = output;
}

TInput CRouterMap::GetInputMonitorDest(unsigned mon) const
{
    return mon < static_cast<unsigned>(ROUTER_MAP_MONITORS) ? InputMonitorOutputs[mon] : OUTPUT_NONE;
}

// OUTPUT_NONE can mean either an unused monitor or a number out of range.
TInput CRouterMap::GetOutputMonitorDest(unsigned mon) const
{
    return mon < static_cast<unsigned>(ROUTER_MAP_MONITORS) ? OutputMonitorOutputs[mon] : OUTPUT_NONE;
}
