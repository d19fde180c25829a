// Pool of panel-logic objects lent to the hosted-panel protocol while a
// panel is online: one object per bus address at most, of the class its
// model needs. Every configuration takes back every lent object.
//
// Owned by: the program (one instance, constructed before main).
// Threads:  Init on the main task at every reconfiguration; allocation and
//           release on the hosted-panel protocol's thread.
// Locking:  Mutex guards only the lists, the address marks and the counters;
//           the panel objects are used by one protocol thread at a time.
#pragma once

#include "common/base/linked_list.h"
#include "common/base/pool_use.h"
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

    // First call allocates the mutex and fills the free list; every call
    // stores the provider of the devices' files, takes back every lent panel
    // and clears every address mark.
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
    bool Initd;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    CLcdPanel m_panelLogicLCD[DUMB_PANEL_LCD_POOL];
    CXyPanel m_panelLogicXY[DUMB_PANEL_XY_POOL];
    bool m_panelAllocated[PANEL_BUS_ADDRESSES];
    CPanel* m_panelAt[PANEL_BUS_ADDRESSES];  // which panel each mark stands for
    CLinkedList m_freePanels;
    CLinkedList m_usedPanels;
    IDeviceConfigSource* ConfigProvider;
    unsigned m_highWater;
    unsigned m_misses;
    unsigned m_classInUse[PANEL_CLASS_MAX];
    unsigned m_classHighWater[PANEL_CLASS_MAX];
    unsigned m_classMisses[PANEL_CLASS_MAX];
};
