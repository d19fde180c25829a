// Base of every protocol that runs on a configured port. It holds the
// options the system file gives the port and answers the option queries of
// CProtocol with them: which destinations and levels the port may address,
// which router levels it controls, how its wire numbers map to the system's
// (offsets), and, for a port that drives a physical router, the translation
// between logical routes and the router's inputs, outputs and router levels
// through a router map.
//
// Numbering: "input" operations turn the port's own numbers (wire numbers,
// or router inputs/outputs/levels) into system numbers, "output" operations
// the reverse. 65535 is "none" on both sides and never maps to a number; the
// idle source 9999 passes through unchanged.
//
// Valid range: the destination range is not clamped to the 64 system
// destinations (a KRT port addresses up to 1024). Anything that indexes a
// 64-entry table from it bounds the index itself; GetSystemValidDestEnd()
// gives the last destination of the range that is a system destination.
//
// Owned by: the protocol manager's pool, as CProtocol.
// Threads:  options are set by the configuration thread while the protocols
//           are stopped and only read while they run. PeriodicRefreshCurrent
//           is advanced by whichever single thread runs the port's refresh.
// Locking:  none of its own; the router map is not written while it is used.
#pragma once

#include "common/routing/protocol.h"
#include "common/routing/router_map.h"
#include "common/base/sc_types.h"
#include "panel/name_table.h"

// Entries the list remaps can write: one per level at most.
const int ADV_REMAP_MAX_ROUTES = SC_MAX_LEVELS;

class CAdvancedProtocol : public CProtocol {
public:
    CAdvancedProtocol();

    // Every option back to its default (no device, not controlling, all 64
    // destinations and 16 levels valid, no offsets, no periodic work, no map),
    // then CProtocol::Init, which clears the level shift. Subclasses call it
    // from their own initialisation, before setting options. (CProtocol::Init
    // is not virtual: called through a CProtocol* the options stay as set.)
    void Init(CProtocolContext* pPm);

    // ---- options, set by the configuration manager
    // The options every configured port of the Zelnor family and Probel
    // takes from its setting: offsets, controlling flag and levels, valid
    // range, level shift when controlling other levels than the valid ones,
    // updates as takes, periodic refresh and poll, refresh on connection.
    void ApplyPortOptions(const SPortSettings* s);
    // Drives the router of a configured device: its map, level shift 0.
    // False when the configuration has no router of that identifier.
    bool UseRouterOfDevice(CRouterManager* pRouters, int deviceId);
    void SetControllingProtocol(bool controlling, TLevel levels);  // levels in the port's numbering
    void SetSrceDestOffsets(int srce, int dest);
    // 1-based configuration values; 0 means "from the first" / "to the last
    // system destination". end may exceed 64 (KRT ports).
    void SetValidRange(TSrcDest start, TSrcDest end, TLevel levels);
    // Derives the level shift from the controlled and the valid levels when
    // both are set, differ, and have the same pattern (0x000F controlled,
    // 0x00F0 valid: shift 4). Otherwise the shift is left as it is.
    void SetControllingLevelShift();
    void SetUpdatesAsTakes(bool allow) { AllowUpdatesAsTakes = allow; }
    void SetRefreshOnNewConnection(bool on) { RefreshRoutesOnNewConnection = on; }
    void SendDeviceStatusNotifications(bool on) { SendDeviceNotifications = on; }
    void AllowIdleSource(bool on) { AllowIdleSourceIO = on; }
    void SetLockResponseToTake(bool on) { m_bLockResponseToTake = on; }
    // The period is kept only while enabled (0 otherwise).
    void SetPeriodicRefresh(bool enable, int ms);
    void SetPeriodicPoll(bool enable, int ms);
    void AttachDevice(int deviceId) { AttachedDeviceId = deviceId; }
    virtual void SetRouterMap(CRouterMap* pMap);

    // ---- option reads
    bool RefreshOnNewConnection() const { return RefreshRoutesOnNewConnection; }
    bool SendDeviceStatusNotifications() const { return SendDeviceNotifications; }
    bool AllowIdleSource() const { return AllowIdleSourceIO; }
    bool IsLockResponseToTake() const { return m_bLockResponseToTake; }
    bool UsePeriodicRefresh() const { return PeriodicRefresh; }
    int GetPeriodicRefreshTime() const { return PeriodicRefreshTimeMs; }
    bool UsePeriodicPoll() const { return PeriodicPoll; }
    int GetPeriodicPollTime() const { return PeriodicPollTimeMs; }
    bool UpdatesAsTakes() const { return AllowUpdatesAsTakes; }
    int GetAttachedDeviceId() const { return AttachedDeviceId; }
    TSrcDest GetFirstValidDestStart() const { return ValidDestStart; }
    TSrcDest GetFirstValidDestEnd() const { return ValidDestEnd; }
    // Last destination of the valid range that indexes the system's tables:
    // min(ValidDestEnd, 63).
    TSrcDest GetSystemValidDestEnd() const;
    virtual TLevel GetValidLevels() { return ValidLevels; }
    TLevel GetControllingLevels() const { return ControllingLevels; }
    int GetSourceOffset() const { return SourceOffset; }
    int GetDestinationOffset() const { return DestinationOffset; }
    CRouterMap* GetRouterMap() const { return RouterMap; }

    // Next destination for a periodic refresh, cycling through the valid
    // range: returns the current one and advances; after ValidDestEnd it
    // restarts at ValidDestStart. A current value outside the range (after
    // the range changed) restarts at ValidDestStart first.
    TSrcDest IncrementRefreshCurrent();

    // ---- CProtocol option queries
    bool IsDestValid(TSrcDest dest, unsigned levelIdx) override;  // range and valid level
    bool IsDestValid(TSrcDest dest) override;                     // range only
    // levelIdx in the port's (router) numbering; the destination is not used.
    bool IsControllingProtocol(TSrcDest dest, unsigned levelIdx) override;
    bool IsControllingProtocol(TSrcDest dest) override;
    bool IsUpdateValidAsTake(TSrcDest dest, unsigned levelIdx) override;
    bool IsUpdateValidAsTake(TSrcDest dest) override;
    // Wire <-> system numbers by the offsets. 65535 stays 65535, sources keep
    // 9999, and a sum or difference that leaves 0..65534 (or turns a source
    // into 9999) gives 65535; so does an output number below the offset.
    TSrcDest RemapDestOnInput(TSrcDest d) override;
    TSrcDest RemapDestOnOutput(TSrcDest d) override;
    TSrcDest RemapSrceOnInput(TSrcDest s) override;
    TSrcDest RemapSrceOnOutput(TSrcDest s) override;

    // ---- router translation, one level at a time
    // System route on system level levelIdx -> router input, output and
    // router level index + 1 (0: unmapped). Through the map if there is one,
    // else by the output offsets with newLevIdx = levelIdx + 1. Source 9999
    // always gives input 9999. For a monitor destination (see
    // CheckDestOutputMonitor) the input is the router output of the
    // destination src, as in RemapOnOutput; GetLogicalRoute undoes it.
    void GetPhysicalRoute(TSrcDest src, TSrcDest dest, unsigned levelIdx, TInput& newInput, TOutput& newOutput,
                          TLevelIndex& newLevIdx);
    // Router route on router level levelIdx -> system source, destination and
    // system level index + 1. With a map: the output's and the input's
    // reverse entries when both exist on the same system level (input 9999
    // takes the output's level; on a monitor output the input is read as the
    // output it shows), otherwise 65535, 65535 and 0. Without a map:
    // by the input offsets, with newLevIdx = levelIdx + 1.
    void GetLogicalRoute(TInput input, TOutput output, unsigned levelIdx, TSrcDest& newSrc, TSrcDest& newDst,
                         TLevelIndex& newLevIdx);

    // ---- router translation, whole level masks
    // Each fills parallel arrays of ADV_REMAP_MAX_ROUTES entries and returns
    // the number written (0 also for a null array). Entries are built from
    // level 0 up; a pair equal to entry 0 joins entry 0, any other pair makes
    // a new entry.
    // Router route (input, output, router levels) -> system routes.
    virtual int RemapOnInput(TInput in_src, TOutput in_dest, TLevel in_levels, TSrcDest* sources, TSrcDest* dests,
                             TLevel* levels);
    // Router output and router levels -> system destinations.
    virtual int RemapOnInput(TOutput in_dest, TLevel in_levels, TSrcDest* dests, TLevel* levels);
    // System route -> router routes (inputs, outputs, router levels).
    virtual int RemapOnOutput(TSrcDest out_src, TSrcDest out_dest, TLevel out_levels, TInput* sources,
                              TOutput* dests, TLevel* levels);
    // System destination and levels -> router outputs and router levels.
    virtual int RemapOnOutput(TSrcDest out_dest, TLevel out_levels, TOutput* dests, TLevel* levels);

    // True if there is a router map and the logical destination dest feeds
    // one of its output monitors (the map's monitor entries are logical
    // destinations, as the router file names them). A monitor destination's
    // source is another destination, carried to the router as that
    // destination's output on the input side of a route.
    bool CheckDestOutputMonitor(TSrcDest dest);

    // ---- system names through the port's numbering
    // Name of a source, destination or level given in the port's numbering,
    // from the long table if lcd_display else the short one. pName must hold
    // at least 11 characters (maxLen >= 11); the copy is always terminated.
    bool GetSystemName(eNameTableType type, bool lcd_display, int idx, char* pName, int maxLen, int optIdx);
    // Stores a name for an item given in the port's numbering (the same
    // numbering GetSystemName reads, so a name written is read back).
    bool SetSystemName(eNameTableType type, bool lcd_display, int idx, const char* pName, int optIdx);

protected:
    // Defaults of every option (used by the constructor and Init).
    void ResetOptions();
    // System index of a port item for a name, or 65535.
    TSrcDest NameItem(eNameTableType type, int idx);
    CNameTable* SystemNameTable(bool lcd_display) const;

    int AttachedDeviceId;                // -1 none
    bool ControllingProtocol;            // this port drives a physical router
    TLevel ControllingLevels;            // router levels controlled, port numbering
    TSrcDest ValidDestStart;             // first system destination addressed
    TSrcDest ValidDestEnd;               // last; may exceed 63 (KRT)
    TLevel ValidLevels;                  // system levels addressed
    int SourceOffset;                    // added to wire sources on input
    int DestinationOffset;               // added to wire destinations on input
    bool AllowUpdatesAsTakes;
    bool PeriodicRefresh;
    int PeriodicRefreshTimeMs;
    TSrcDest PeriodicRefreshCurrent;     // next destination to refresh
    bool PeriodicPoll;
    int PeriodicPollTimeMs;
    bool RefreshRoutesOnNewConnection;
    bool SendDeviceNotifications;
    bool AllowIdleSourceIO;              // 9999 accepted and reported on the wire
    CRouterMap* RouterMap;               // map of the controlled router, or null
    bool m_bLockResponseToTake;
};
