// Builds the running configuration and rebuilds it on request (start-up
// form: the request flag and the build cycle; what a build contains comes
// with the configuration manager proper).
#pragma once

#include <atomic>

#include "config/sc_config.h"

class CProtocolManager;
class CPortManager;
class CDumbPanelManager;
class CDeviceManager;
class CNameTableManager;
class CRouterManager;

class CConfigurationManager {
public:
    CScConfig m_config;  // first member: the system configuration record

    bool Init(CProtocolManager* pProtMan, CPortManager* pPortMan, CDumbPanelManager* pDumbManager,
              CDeviceManager* pDeviceManager, CNameTableManager* pNametableManager, CRouterManager* pRtrManager,
              void* pScheduler);

    // Raises the activate-required flag; any thread.
    void ActivateNewConfiguration() { m_activateRequired.store(true); }
    // Reads and clears the flag in one exchange, so a request raised between
    // a read and a clear is never lost.
    bool ReconfigureRequired() { return m_activateRequired.exchange(false); }

    void Shutdown();
    bool Configure();

    CScConfig* GetScConfig() { return &m_config; }
    unsigned ConfigureCount() const { return m_configureCount; }
    unsigned ShutdownCount() const { return m_shutdownCount; }

private:
    std::atomic<bool> m_activateRequired{false};
    bool m_running = false;
    unsigned m_configureCount = 0;
    unsigned m_shutdownCount = 0;
};
