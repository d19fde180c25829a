// Pool of panel-logic objects lent to the hosted-panel protocol while a
// panel is online: one object per bus address at most, of the class its
// model needs. Every configuration takes back every lent object.
//
// Owned by: the program (one instance, constructed before main).
// Threads:  Init on the main task at every reconfiguration; allocation and
//           release on the hosted-panel protocol's thread.
// Locking:  Mutex guards the two pools, the lent list and the address marks;
//           the figures are read without it. The panel objects are used by
//           one protocol thread at a time.
#pragma once

#include "common/base/fixed_pool.h"
#include "common/base/linked_list.h"
#include "panel/lcd_panel.h"
#include "panel/panel_types.h"
#include "panel/xy_panel.h"
#include "platform_linux/platform_services.h"

class IDeviceConfigSource;

const int DUMB_PANEL_LCD_POOL = 16;
const int DUMB_PANEL_XY_POOL = 32;

class CDumbPanelManager {
public:
    CDumbPanelManager();
    CDumbPanelManager(const CDumbPanelManager&) = delete;
    CDumbPanelManager& operator=(const CDumbPanelManager&) = delete;

    // First call allocates the mutex; every call stores the provider of the
    // devices' files, takes back every lent panel (in the order they were
    // lent, each to the end of its class's free list) and clears every
    // address mark.
    void Init(IDeviceConfigSource* pCp);

    // First free panel of the class, marked for address id; null when id is
    // outside 0..63 or already holds a panel, or none of the class is free.
    CPanel* AllocateDumbPanel(int id, ePanelClass panelClass);
    // Gives the panel back when id holds one; anything else changes nothing.
    void ReleaseDumbPanel(int id, CPanel* panel);

    IDeviceConfigSource* GetConfigProvider() const { return ConfigProvider; }

    // Pool use: panels lent now, most lent at once, allocations refused for
    // want of a free panel of the class asked for; all classes together, or
    // of one class (LCD or XY).
    unsigned InUse();
    unsigned HighWater();
    unsigned Misses();
    unsigned FreeCount();
    unsigned PoolSize() const { return DUMB_PANEL_LCD_POOL + DUMB_PANEL_XY_POOL; }
    unsigned InUse(ePanelClass panelClass);
    unsigned HighWater(ePanelClass panelClass);
    unsigned Misses(ePanelClass panelClass);
    static unsigned PoolSize(ePanelClass panelClass);
    // The census line of one class: "LCD panels" or "XY panels".
    SPoolFigures Figures(ePanelClass panelClass);

private:
    void GiveBack(CPanel* panel);  // Mutex held; panel is lent and in no list

    bool Initd;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    CFixedPool<CLcdPanel, DUMB_PANEL_LCD_POOL> m_lcdPanels{"LCD panels", CENSUS_LCD_PANELS, POOL_FAULT_HOOK};
    CFixedPool<CXyPanel, DUMB_PANEL_XY_POOL> m_xyPanels{"XY panels", CENSUS_XY_PANELS, POOL_FAULT_HOOK};
    CPanel* m_panelAt[PANEL_BUS_ADDRESSES];  // the panel lent for each address, or null
    CLinkedList m_usedPanels;                // lent panels, in the order lent
    IDeviceConfigSource* ConfigProvider;
    std::atomic<unsigned> m_highWater;    // most panels of both classes lent at once
    std::atomic<unsigned> m_otherMisses;  // takes for a class that has no pool
};
