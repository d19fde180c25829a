// One physical router: its map, the protocol that drives it and its
// identifier (the router's Vebus address).
//
// Owned by: CRouterManager's pool of three; lent out per configuration.
#pragma once

#include "common/base/linked_list.h"
#include "common/routing/router_map.h"

class CProtocol;

class CRouter : public CLinkItem {
public:
    CRouter();
    CRouter(const CRouter&) = delete;
    CRouter& operator=(const CRouter&) = delete;

    // Empty map, no protocol.
    void Init();

    CRouterMap* GetRouterMap() { return &RouterIoMap; }
    const CRouterMap* GetRouterMap() const { return &RouterIoMap; }
    CProtocol* GetProtocol() const { return Protocol; }
    void SetRouterId(int id) { RouterId = id; }
    int GetRouterId() const { return RouterId; }

    // Monitors 0..7 of the map; a get beyond 7 gives 65535.
    void SetInputMonitorDest(unsigned mon, TInput output) { RouterIoMap.SetInputMonitorDest(mon, output); }
    void SetOutputMonitorDest(unsigned mon, TInput output) { RouterIoMap.SetOutputMonitorDest(mon, output); }
    TInput GetInputMonitorDest(unsigned mon) const { return RouterIoMap.GetInputMonitorDest(mon); }
    TInput GetOutputMonitorDest(unsigned mon) const { return RouterIoMap.GetOutputMonitorDest(mon); }
    bool IsDestOutputMonitor(unsigned dest) const { return RouterIoMap.IsDestOutputMonitor(dest); }
    // Monitors always sit on the first level.
    TLevelIndex GetInputMonitorLevel(unsigned) const { return 0; }
    TLevelIndex GetOutputMonitorLevel(unsigned) const { return 0; }

    CRouterMap RouterIoMap;
    CProtocol* Protocol;  // driving protocol; cleared by Init
    int RouterId;
};
