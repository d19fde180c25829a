/*
 * Lets callers request a configuration activation that runs on a separate manager thread. Init
 * registers the listeners and starts the thread; LoadConfig then posts a semaphore and returns
 * without waiting for the listeners. The listener table has no lock and relies on being complete
 * before the thread starts.
 */
#include "syscfg/syscfg_notify_mgr.h"

#include <stdio.h>

#include <atomic>

#include "common/base/sc_assert.h"

CSysCfgNotifyMgr* CSysCfgNotifyMgr::Instance()
{
    static CSysCfgNotifyMgr s_instance;
    return &s_instance;
}

CSysCfgNotifyMgr* get_syscfg_notify_mgr()
{
    return CSysCfgNotifyMgr::Instance();
}

namespace {
std::atomic<void (*)(void*)> s_requestHook{nullptr};
std::atomic<void*> s_requestHookArg{nullptr};
}  // namespace

void CSysCfgNotifyMgr::SetRequestHook(void (*hook)(void*), void* arg)
{
    // The argument is stored first, so a caller that sees the new hook also sees its argument.
    s_requestHookArg = arg;
    s_requestHook = hook;
}

void LoadAndActivateSysCfg(const char* name)
{
    get_syscfg_notify_mgr()->LoadConfig(name);
}

CSysCfgNotifyMgr::CSysCfgNotifyMgr()
    : m_ready(0), m_thread(), m_pThread(nullptr), m_pListeners{}, m_ListnerCount(0), loadConfigOnStartup(true)
{
    m_pLoad = CPlatformServices::SemaphoreAllocate(&m_load, 0);
}

bool CSysCfgNotifyMgr::RegisterCfgListener(CSysCfgListener* l)
{
    // Registration closes once m_ready is set, because the manager thread walks the table without
    // a lock.
    if (l == nullptr || m_ListnerCount >= kMaxListeners || m_ready.load() != 0)
        return false;
    m_pListeners[m_ListnerCount++] = l;
    return true;
}

void CSysCfgNotifyMgr::Init(CSysCfgListener** listeners, int count, bool loadOnStartup)
{
    FATAL_ASSERT(!m_ready);
    for (int i = 0; listeners != nullptr && i < count; ++i)
        RegisterCfgListener(listeners[i]);
    loadConfigOnStartup = loadOnStartup;
    // ThreadMain reads the table and loadConfigOnStartup right away, so both must be set by now.
    m_pThread = CPlatformServices::ThreadStart(&m_thread, ThreadEntry, this, 0, "SYSCFG_MANAGER");
    m_ready = 1;
}

void CSysCfgNotifyMgr::LoadConfig(const char*)
{
    if (void (*hook)(void*) = s_requestHook.load())
        hook(s_requestHookArg.load());
    // A request made before Init blocks here, so the thread that is to call Init must not call
    // this first.
    while (m_ready == 0)
        CPlatformServices::ThreadSleepMs(10);
    CPlatformServices::SemaphorePost(m_pLoad);
}

void CSysCfgNotifyMgr::ThreadEntry(void* arg)
{
    static_cast<CSysCfgNotifyMgr*>(arg)->ThreadMain();
}

void CSysCfgNotifyMgr::NotifyAll()
{
    // Runs the listeners one after another in registration order; unused slots are null.
    for (auto* l : m_pListeners) {
        if (l != nullptr)
            l->ActivateNewConfiguration();
    }
}

void CSysCfgNotifyMgr::ThreadMain()
{
    if (loadConfigOnStartup)
        NotifyAll();
    else {
        printf("\nloadConfigOnStartup = NO\n");
        fflush(stdout);
    }
    for (;;) {
        CPlatformServices::SemaphorePend(m_pLoad);
        NotifyAll();
    }
}
