// What a running configuration lends its protocols: the route table, whose
// changes reach every active protocol, and the records they share (the
// system file's record, the devices, the name tables, the frame's own router
// and the protocol table). The protocol manager is the one implementation; a
// protocol holds only this, never the manager's pool.
//
// Threads:  set by the main thread while no protocol runs (Init, and the
//           local router at every configuration); read by any thread.
#pragma once

#include "common/base/protocol_kind.h"
#include "common/routing/route_table.h"

class CScConfig;
class CDeviceManager;
class CRouter;
class CProtocol;
class INameTables;

class CProtocolContext : public CRouteTable {
public:
    explicit CProtocolContext(const CProtocolTable& table) : _table(table) {}

    const CProtocolTable& GetProtocolTable() const { return _table; }
    CScConfig* GetConfig() const { return _pConfig; }
    CRouteTable* GetRouteTable() { return this; }
    CDeviceManager* GetDeviceManager() const { return _pDeviceManager; }
    INameTables* GetNametableManager() const { return _pNametableManager; }
    CRouter* GetLocalRouter() const { return _pRouter; }

    // Records the status in the device manager; only a report it accepts is
    // passed on to the active protocols. Returns whether it was accepted.
    virtual bool SetDeviceStatus(int deviceId, int status, CProtocol* owner) = 0;

protected:
    const CProtocolTable& _table;
    CScConfig* _pConfig = nullptr;
    CDeviceManager* _pDeviceManager = nullptr;
    CRouter* _pRouter = nullptr;
    INameTables* _pNametableManager = nullptr;
};
