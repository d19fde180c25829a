#include "common/system/dumb_panel_manager.h"

#include "common/base/resident.h"
#include "common/base/sc_assert.h"

CDumbPanelManager::CDumbPanelManager()
    : Initd(false),
      Mutex(nullptr),
      m_panelAllocated{},
      m_panelAt{},
      ConfigProvider(nullptr),
      m_highWater(0),
      m_misses(0),
      m_classInUse{},
      m_classHighWater{},
      m_classMisses{}
{
}

void CDumbPanelManager::Init(IDeviceConfigSource* pCp)
{
    if (Mutex == nullptr) {
        Mutex = CPlatformServices::MutexAllocate(&sMutex);
        FATAL_ASSERT(Mutex != nullptr);
        for (CLcdPanel& p : m_panelLogicLCD)
            m_freePanels.InsertLast(&p);
        for (CXyPanel& p : m_panelLogicXY)
            m_freePanels.InsertLast(&p);
        // Lent in rotation: without this the resident size grows for the
        // first configurations that bring panels on line.
        MakeResident(m_panelLogicLCD, sizeof m_panelLogicLCD);
        MakeResident(m_panelLogicXY, sizeof m_panelLogicXY);
    }
    CPlatformServices::MutexLock(Mutex);
    ConfigProvider = pCp;
    while (CLinkItem* p = m_usedPanels.GetFirst()) {
        m_usedPanels.Remove(p);
        m_freePanels.InsertLast(p);
    }
    for (int i = 0; i < PANEL_BUS_ADDRESSES; ++i) {
        m_panelAllocated[i] = false;
        m_panelAt[i] = nullptr;
    }
    for (unsigned& n : m_classInUse)
        n = 0;
    Initd = true;
    CPlatformServices::MutexUnlock(Mutex);
}

CPanel* CDumbPanelManager::AllocateDumbPanel(int id, ePanelClass panelClass)
{
    FATAL_ASSERT(Initd);
    if (id < 0 || id >= PANEL_BUS_ADDRESSES)
        return nullptr;
    CPlatformServices::MutexLock(Mutex);
    CPanel* found = nullptr;
    if (!m_panelAllocated[id]) {
        for (CLinkItem* it = m_freePanels.GetFirst(); it != nullptr; it = m_freePanels.GetNext(it, false)) {
            CPanel* p = static_cast<CPanel*>(it);
            if (p->GetPanelClass() == panelClass) {
                found = p;
                break;
            }
        }
        const int c = panelClass > PANEL_CLASS_NONE && panelClass < PANEL_CLASS_MAX ? panelClass : PANEL_CLASS_NONE;
        if (found != nullptr && PoolTakeFails())
            found = nullptr;
        if (found == nullptr) {
            ++m_misses;
            ++m_classMisses[c];
        } else {
            if (++m_classInUse[c] > m_classHighWater[c])
                m_classHighWater[c] = m_classInUse[c];
            m_freePanels.Remove(found);
            m_usedPanels.InsertLast(found);
            m_panelAllocated[id] = true;
            m_panelAt[id] = found;
            const unsigned inUse = static_cast<unsigned>(m_usedPanels.GetQuickCount());
            if (inUse > m_highWater)
                m_highWater = inUse;
        }
    }
    CPlatformServices::MutexUnlock(Mutex);
    return found;
}

void CDumbPanelManager::ReleaseDumbPanel(int id, CPanel* panel)
{
    if (id < 0 || id >= PANEL_BUS_ADDRESSES || panel == nullptr || !Initd)
        return;
    CPlatformServices::MutexLock(Mutex);
    // Only the panel lent for this address goes back, so a stray release
    // can never put a panel on the free list twice.
    if (m_panelAllocated[id] && m_panelAt[id] == panel && m_usedPanels.IsMemberOf(panel)) {
        m_usedPanels.Remove(panel);
        m_freePanels.InsertLast(panel);
        m_panelAllocated[id] = false;
        m_panelAt[id] = nullptr;
        const int c = panel->GetPanelClass();
        if (c > PANEL_CLASS_NONE && c < PANEL_CLASS_MAX && m_classInUse[c] > 0)
            --m_classInUse[c];
    }
    CPlatformServices::MutexUnlock(Mutex);
}

unsigned CDumbPanelManager::InUse()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = static_cast<unsigned>(m_usedPanels.GetQuickCount());
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDumbPanelManager::FreeCount()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = static_cast<unsigned>(m_freePanels.GetQuickCount());
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDumbPanelManager::HighWater()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_highWater;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDumbPanelManager::Misses()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_misses;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

namespace {
int ClassIndex(ePanelClass c)
{
    return c > PANEL_CLASS_NONE && c < PANEL_CLASS_MAX ? c : PANEL_CLASS_NONE;
}
}  // namespace

unsigned CDumbPanelManager::PoolSize(ePanelClass panelClass)
{
    return panelClass == PANEL_CLASS_LCD ? DUMB_PANEL_LCD_POOL : panelClass == PANEL_CLASS_XY ? DUMB_PANEL_XY_POOL : 0;
}

unsigned CDumbPanelManager::InUse(ePanelClass panelClass)
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_classInUse[ClassIndex(panelClass)];
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDumbPanelManager::HighWater(ePanelClass panelClass)
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_classHighWater[ClassIndex(panelClass)];
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDumbPanelManager::Misses(ePanelClass panelClass)
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_classMisses[ClassIndex(panelClass)];
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

SPoolFigures CDumbPanelManager::Figures(ePanelClass panelClass)
{
    return {panelClass == PANEL_CLASS_LCD ? "LCD panels" : "XY panels", PoolSize(panelClass), InUse(panelClass),
            HighWater(panelClass), Misses(panelClass)};
}
