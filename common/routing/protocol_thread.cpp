/*
 * Runs two long-lived threads per object, each an endless loop that sleeps on its own semaphore,
 * runs one virtual body and then raises an exit flag. InitResources comes first and only once;
 * after it each cycle is Start, Shutdown, ShutdownComplete, in that order. The running flags carry
 * the stop request to the bodies, and the exit flags carry the answer back to the thread waiting
 * in ShutdownComplete.
 */
#include "common/routing/protocol_thread.h"

#include <stdio.h>

#include "common/base/sc_assert.h"

// _ShutdownComplete begins true so that the first Start passes the same assert as a restart.
CProtocolThread::CProtocolThread()
    : _Init(false),
      _Started(false),
      _Shutdown(false),
      _ShutdownComplete(true),
      hUpdateThread(nullptr),
      UpdateThreadRunning(false),
      UpdateThreadExit(false),
      UpdateThreadStart(nullptr),
      hProtocolThread(nullptr),
      ProtocolThreadRunning(false),
      ProtocolThreadExit(false),
      ProtocolThreadStart(nullptr),
      m_UpdateThreadName{},
      m_ProtocolThreadName{},
      m_protocolStack(0)
{
}

void CProtocolThread::InitResources(const char* prot_name, int stackSize, int updStackSize)
{
    FATAL_ASSERT(!_Init);
    FATAL_ASSERT(prot_name != __null);
    // Both semaphores must exist, with a count of zero, before the threads are created: pending on
    // them is the first thing each thread does.
    UpdateThreadStart = CPlatformServices::SemaphoreAllocate(&m_UpdateStartSem, 0);
    ProtocolThreadStart = CPlatformServices::SemaphoreAllocate(&m_ProtocolStartSem, 0);
    // snprintf cuts each name to 31 characters; the prefix takes two, so at most 29 of prot_name
    // remain.
    snprintf(m_UpdateThreadName, sizeof m_UpdateThreadName, "U:%s", prot_name);
    snprintf(m_ProtocolThreadName, sizeof m_ProtocolThreadName, "P:%s", prot_name);

    UpdateThreadRunning = true;
    UpdateThreadExit = false;
    hUpdateThread = CPlatformServices::ThreadStart(&UpdateThread, UpdateThreadEntry, this,
                                                   static_cast<unsigned>(updStackSize) * 1024u, m_UpdateThreadName);
    ProtocolThreadRunning = true;
    ProtocolThreadExit = false;
    m_protocolStack = stackSize;
    hProtocolThread = CPlatformServices::ThreadStart(&ProtocolThread, ProtocolThreadEntry, this,
                                                     static_cast<unsigned>(stackSize) * 1024u, m_ProtocolThreadName);
    _Init = true;
}

void CProtocolThread::UpdateThreadEntry(void* arg)
{
    CProtocolThread* self = static_cast<CProtocolThread*>(arg);
    for (;;) {
        CPlatformServices::SemaphorePend(self->UpdateThreadStart);
        self->ProcessUpdates();
        self->UpdateThreadExit = true;
    }
}

void CProtocolThread::ProtocolThreadEntry(void* arg)
{
    CProtocolThread* self = static_cast<CProtocolThread*>(arg);
    for (;;) {
        CPlatformServices::SemaphorePend(self->ProtocolThreadStart);
        self->ProcessProtocol();
        self->ProtocolThreadExit = true;
    }
}

void CProtocolThread::Start()
{
    FATAL_ASSERT(_Init);
    FATAL_ASSERT(!_Started);
    FATAL_ASSERT(_ShutdownComplete);
    _Started = true;
    _Shutdown = false;
    // The flags are set before the post. A woken thread may finish its body at once, and clearing
    // the exit flag after that would leave ShutdownComplete waiting forever.
    ProtocolThreadRunning = true;
    ProtocolThreadExit = false;
    CPlatformServices::SemaphorePost(ProtocolThreadStart);
    UpdateThreadRunning = true;
    UpdateThreadExit = false;
    CPlatformServices::SemaphorePost(UpdateThreadStart);
}

void CProtocolThread::Shutdown()
{
    FATAL_ASSERT(_Init);
    FATAL_ASSERT(!_Shutdown);
    _Shutdown = true;
    _ShutdownComplete = false;
    // Cleared before ProcessShutdown, so that a body it wakes already finds the stop request.
    ProtocolThreadRunning = false;
    UpdateThreadRunning = false;
    ProcessShutdown();
}

void CProtocolThread::ShutdownComplete()
{
    FATAL_ASSERT(_Init);
    FATAL_ASSERT(_Shutdown);
    FATAL_ASSERT(!_ShutdownComplete);
    while (!ProtocolThreadExit)
        CPlatformServices::ThreadSleepMs(1);
    while (!UpdateThreadExit)
        CPlatformServices::ThreadSleepMs(1);
    // Changed only after both bodies have returned, so Start cannot pass its asserts while an old
    // body is still running.
    _Started = false;
    _ShutdownComplete = true;
}
