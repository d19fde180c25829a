/*
 * Tracks whether a configuration is running: Configure() sets the flag and counts, and Shutdown()
 * counts only when it finds the flag set, so a repeated shutdown changes nothing.
 */
#include "common/config_manager.h"

#include "common/trace.h"

bool CConfigurationManager::Init(CProtocolManager*, CPortManager*, CDumbPanelManager*, CDeviceManager*,
                                 CNameTableManager*, CRouterManager*, void*)
{
    TraceSetName(TRACE_CONFIGURATION, "Configuration");
    TraceEnable(TRACE_CONFIGURATION);
    return true;
}

void CConfigurationManager::Shutdown()
{
    if (!m_running)
        return;
    ++m_shutdownCount;
    m_running = false;
}

bool CConfigurationManager::Configure()
{
    ++m_configureCount;
    m_running = true;
    return true;
}
