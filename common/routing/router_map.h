// Translation between the system's logical numbering and one physical
// router: forward tables from (logical source or destination, system level)
// to router input or output (and router level for outputs), reverse tables
// from (router input or output, router level) back to logical terms, and the
// outputs that feed the router's input and output monitors.
//
// Owned by: a CRouter; filled by the router-file reader during a
//           reconfiguration, read by protocols while the configuration runs.
// Locking:  none; nothing writes a map while protocols read it.
#pragma once

#include "common/base/sc_types.h"
#include "config/router_map_reader.h"

const int ROUTER_MAP_ENTRIES = 64;   // logical numbers and router inputs/outputs
const int ROUTER_MAP_LEVELS = SC_MAX_LEVELS;   // system levels and router levels
const int ROUTER_MAP_MONITORS = 8;

// Reverse entry of a router input: LevIdx is system level index + 1, 0 when
// the input is not mapped on that router level.
struct s_IpSrc {
    TLevelIndex LevIdx;
    TSrcDest Srce;
};
typedef s_IpSrc sIpSrc;

// Reverse entry of a router output, as s_IpSrc.
struct s_OpDst {
    TLevelIndex LevIdx;
    TSrcDest Dest;
};
typedef s_OpDst sOpDst;

class CRouterMap final : public IRouterMapSink {
public:
    CRouterMap();

    // Nothing mapped, no monitors.
    void Init() override;

    // Lowest level of a mask, or -1 for an empty mask.
    static int LevelToIdx(TLevel level);

    // Maps a logical destination on a system level to a router output on the
    // lowest router level of routerLevel. The first destination mapped to an
    // output and router level keeps the reverse entry. Out-of-range numbers
    // and an empty router level mask are ignored.
    void SetRouterDestOutput(unsigned dest, unsigned levelIdx, unsigned output, TLevel routerLevel) override;
    // The same for a logical source and a router input.
    void SetRouterSrceInput(unsigned srce, unsigned levelIdx, unsigned input, TLevel routerLevel) override;

    // Forward lookups: 65535 (or level 0) when unmapped or out of range.
    TInput GetInput(unsigned srce, unsigned levelIdx) const;
    TOutput GetOutput(unsigned dest, unsigned levelIdx) const;
    TLevelIndex GetOutputLevelIdx(unsigned dest, unsigned levelIdx) const;  // router level + 1

    // Reverse lookups by router input or output and router level index; null
    // when out of range or unmapped.
    const sIpSrc* GetSource(unsigned input, unsigned levelIdx) const;
    const sOpDst* GetDestination(unsigned output, unsigned levelIdx) const;

    bool IsDestOutputMonitor(unsigned output) const;
    // Monitors 0..7; a set beyond 7 is ignored, a get beyond 7 gives 65535.
    void SetInputMonitorDest(unsigned mon, TInput output);
    void SetOutputMonitorDest(unsigned mon, TInput output);
    TInput GetInputMonitorDest(unsigned mon) const;
    TInput GetOutputMonitorDest(unsigned mon) const;

    TInput SourceInput[ROUTER_MAP_ENTRIES][ROUTER_MAP_LEVELS];                  // 65535 = none
    TInput DestinationOutput[ROUTER_MAP_ENTRIES][ROUTER_MAP_LEVELS];            // 65535 = none
    TLevelIndex DestinationOutputLevel[ROUTER_MAP_ENTRIES][ROUTER_MAP_LEVELS];  // router level + 1; 0 = none
    sIpSrc InputSource[ROUTER_MAP_ENTRIES][ROUTER_MAP_LEVELS];        // by router input, router level
    sOpDst OutputDestination[ROUTER_MAP_ENTRIES][ROUTER_MAP_LEVELS];  // by router output, router level
    TInput InputMonitorOutputs[ROUTER_MAP_MONITORS];   // 65535 = none
    TInput OutputMonitorOutputs[ROUTER_MAP_MONITORS];  // 65535 = none
};
