// Owner of every protocol object and, being the route table, of the routes
// (start-up form).
#pragma once

#include "common/route_table.h"

class CScConfig;
class CDeviceManager;
class CNameTableManager;

class CProtocolManager : public CRouteTable {
public:
    bool Init(CScConfig* pConfig, CDeviceManager* pDeviceManager, CNameTableManager* pNametableManager)
    {
        m_pConfig = pConfig;
        m_pDeviceManager = pDeviceManager;
        m_pNametableManager = pNametableManager;
        return CRouteTable::Init();
    }

private:
    CScConfig* m_pConfig = nullptr;
    CDeviceManager* m_pDeviceManager = nullptr;
    CNameTableManager* m_pNametableManager = nullptr;
};
