// Turns "a new configuration is available" into calls of the registered
// listeners on the thread "SYSCFG_MANAGER".
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform_linux/platform_services.h"

class CSysCfgListener {
public:
    virtual ~CSysCfgListener() {}
    virtual void ActivateNewConfiguration() = 0;
    virtual void ActivateNewConfiguration(const char*) {}
};

class CSysCfgNotifyMgr {
public:
    static const int kMaxListeners = 3;

    static CSysCfgNotifyMgr* Instance();

    bool RegisterCfgListener(CSysCfgListener* l);
    void Init(CSysCfgListener** listeners, int count, bool loadOnStartup);
    // Waits until the thread runs, then asks for one pass over the listeners.
    void LoadConfig(const char* name);

private:
    CSysCfgNotifyMgr();
    static void ThreadEntry(void* arg);
    void ThreadMain();
    void NotifyAll();

    std::atomic<uint8_t> m_ready;
    PlatformThreadType m_thread;
    PlatformThreadHandle m_pThread;
    PlatformSemaphoreType m_load;
    PlatformSemaphoreHandle m_pLoad;
    CSysCfgListener* m_pListeners[kMaxListeners];
    uint8_t m_ListnerCount;
    bool loadConfigOnStartup;
};

CSysCfgNotifyMgr* get_syscfg_notify_mgr();
void LoadAndActivateSysCfg(const char* name);
