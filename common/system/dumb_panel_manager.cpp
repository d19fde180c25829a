/*
 * Lends LCD and XY panel objects from two fixed pools, at most one per bus address. A lent panel
 * is noted twice, in m_panelAt under its address and in m_usedPanels in lending order; Init,
 * allocation and release change both under Mutex, so the two stay in step. Init must run first,
 * because it creates the mutex: allocation asserts on it, and release does nothing before it.
 */
#include "common/system/dumb_panel_manager.h"

#include "common/base/sc_assert.h"
#include "platform_linux/scoped_lock.h"

CDumbPanelManager::CDumbPanelManager()
    : Initd(false), Mutex(nullptr), m_panelAt{}, ConfigProvider(nullptr), m_highWater(0), m_otherMisses(0)
{
}

void CDumbPanelManager::Init(IDeviceConfigSource* pCp)
{
    // Later calls keep the first mutex, so the lock stays the same one across reconfigurations.
    if (Mutex == nullptr) {
        Mutex = CPlatformServices::MutexAllocate(&sMutex);
        FATAL_ASSERT(Mutex != nullptr);
    }
    CScopedLock lock(Mutex);
    ConfigProvider = pCp;
    while (CLinkItem* p = m_usedPanels.GetFirst()) {
        m_usedPanels.Remove(p);
        GiveBack(static_cast<CPanel*>(p));
    }
    for (CPanel*& p : m_panelAt)
        p = nullptr;
    Initd = true;
}

void CDumbPanelManager::GiveBack(CPanel* panel)
{
    // Two branches are enough, because AllocateDumbPanel lends only these two classes.
    if (panel->GetPanelClass() == PANEL_CLASS_LCD)
        m_lcdPanels.Give(static_cast<CLcdPanel*>(panel));
    else
        m_xyPanels.Give(static_cast<CXyPanel*>(panel));
}

CPanel* CDumbPanelManager::AllocateDumbPanel(int id, ePanelClass panelClass)
{
    FATAL_ASSERT(Initd);
    if (id < 0 || id >= PANEL_BUS_ADDRESSES)
        return nullptr;
    CScopedLock lock(Mutex);
    // An occupied address is refused before either pool is asked, so it does not count as a miss.
    if (m_panelAt[id] != nullptr)
        return nullptr;
    CPanel* found = nullptr;
    if (panelClass == PANEL_CLASS_LCD)
        found = m_lcdPanels.Take();
    else if (panelClass == PANEL_CLASS_XY)
        found = m_xyPanels.Take();
    else
        ++m_otherMisses;
    if (found == nullptr)
        return nullptr;
    m_usedPanels.InsertLast(found);
    m_panelAt[id] = found;
    // The peak of both classes together cannot be had by adding the pools' own peaks: 3 LCD panels
    // at one time and 5 XY panels at another would give 8, though 5 may be the most lent at once.
    const unsigned inUse = static_cast<unsigned>(m_usedPanels.GetQuickCount());
    if (inUse > m_highWater)
        m_highWater = inUse;
    return found;
}

void CDumbPanelManager::ReleaseDumbPanel(int id, CPanel* panel)
{
    if (id < 0 || id >= PANEL_BUS_ADDRESSES || panel == nullptr || !Initd)
        return;
    CScopedLock lock(Mutex);
    // Only the panel lent for this address goes back, so a stray release
    // can never put a panel on the free list twice.
    if (m_panelAt[id] != panel || !m_usedPanels.IsMemberOf(panel))
        return;
    m_usedPanels.Remove(panel);
    GiveBack(panel);
    m_panelAt[id] = nullptr;
}

unsigned CDumbPanelManager::InUse()
{
    return Initd ? m_lcdPanels.InUse() + m_xyPanels.InUse() : 0;
}

unsigned CDumbPanelManager::FreeCount()
{
    // Tested before locking, because Mutex is null until the first Init.
    if (!Initd)
        return 0;
    CScopedLock lock(Mutex);
    return m_lcdPanels.FreeCount() + m_xyPanels.FreeCount();
}

unsigned CDumbPanelManager::HighWater()
{
    return Initd ? m_highWater.load() : 0;
}

unsigned CDumbPanelManager::Misses()
{
    return Initd ? m_lcdPanels.Misses() + m_xyPanels.Misses() + m_otherMisses : 0;
}

unsigned CDumbPanelManager::PoolSize(ePanelClass panelClass)
{
    return panelClass == PANEL_CLASS_LCD ? DUMB_PANEL_LCD_POOL : panelClass == PANEL_CLASS_XY ? DUMB_PANEL_XY_POOL : 0;
}

SPoolFigures CDumbPanelManager::Figures(ePanelClass panelClass)
{
    if (panelClass == PANEL_CLASS_LCD)
        return m_lcdPanels.Figures();
    if (panelClass == PANEL_CLASS_XY)
        return m_xyPanels.Figures();
    return {"XY panels", 0, 0, 0, m_otherMisses};
}

unsigned CDumbPanelManager::InUse(ePanelClass panelClass)
{
    return Initd ? Figures(panelClass).InUse : 0;
}

unsigned CDumbPanelManager::HighWater(ePanelClass panelClass)
{
    return Initd ? Figures(panelClass).HighWater : 0;
}

unsigned CDumbPanelManager::Misses(ePanelClass panelClass)
{
    // For a class without a pool Figures hands back m_otherMisses, so refused takes of such
    // classes show here too.
    return Initd ? Figures(panelClass).Misses : 0;
}
