// Turns "a new configuration is available" into calls of the registered
// listeners on the thread "SYSCFG_MANAGER".
// Owned by: itself, a singleton made on first use; lives for the process.
// Threads:  the listener table is written only before Init starts the
//           thread; LoadConfig may be called from any thread. Each request is
//           one post of a counting semaphore and gives one pass over the
//           listeners: requests made during a pass are neither lost nor merged.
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

    // False when three listeners are registered or the thread already runs.
    bool RegisterCfgListener(CSysCfgListener* l);
    // Registers the listeners, keeps the flag and starts the thread; once.
    void Init(CSysCfgListener** listeners, int count, bool loadOnStartup);
    // Waits (polling every 10 ms) until the thread runs, then asks for one
    // pass over the listeners. The name is not used.
    void LoadConfig(const char* name);

    bool IsReady() const { return m_ready.load() != 0; }

    // Tests only: hook(arg) runs on the requesting thread as each request is
    // made, before it is passed on (null: none).
    static void SetRequestHook(void (*hook)(void*), void* arg);
    int ListenerCount() const { return m_ListnerCount; }

private:
    CSysCfgNotifyMgr();
    static void ThreadEntry(void* arg);
    void ThreadMain();
    void NotifyAll();

    std::atomic<uint8_t> m_ready;  // set once by Init; polled by LoadConfig on any thread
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
