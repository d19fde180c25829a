// The two threads of every protocol object and the start / shutdown /
// shutdown-complete handshake with which the protocol manager runs them.
//
// Threads are created once by InitResources and parked on their start
// semaphores between configurations; they are never destroyed, so an object
// with resources must live for the rest of the process.
//
// Threads:  Start, Shutdown and ShutdownComplete run on the manager's thread;
//           ProcessProtocol on "P:<name>", ProcessUpdates on "U:<name>".
// Locking:  the running and exit flags are atomics shared between the
//           manager's thread and the two protocol threads.
#pragma once

#include <atomic>

#include "platform_linux/platform_services.h"

class CProtocolThread {
public:
    static const int kThreadNameLen = 32;

    CProtocolThread();
    virtual ~CProtocolThread() {}
    CProtocolThread(const CProtocolThread&) = delete;
    CProtocolThread& operator=(const CProtocolThread&) = delete;

    // Stack sizes in KiB (advisory).
    virtual void InitResources(const char* prot_name, int stackSize, int updStackSize);
    virtual void ProcessProtocol() = 0;
    virtual void ProcessUpdates() = 0;
    virtual void ProcessShutdown() = 0;  // wakes the threads after Shutdown

    void Start();
    void Shutdown();           // signals only; does not wait
    void ShutdownComplete();   // waits until both thread bodies have returned

    bool ProtocolThreadAlive() const { return ProtocolThreadRunning.load(); }
    bool UpdateThreadAlive() const { return UpdateThreadRunning.load(); }
    bool IsStarted() const { return _Started; }
    // The stack the protocol thread was created with (KiB); 0 before.
    int ProtocolThreadStack() const { return m_protocolStack; }

private:
    static void UpdateThreadEntry(void* arg);
    static void ProtocolThreadEntry(void* arg);

protected:
    bool _Init;
    std::atomic<bool> _Started;  // read by notifying threads
    bool _Shutdown;
    bool _ShutdownComplete;

private:
    PlatformThreadType UpdateThread;
    PlatformThreadHandle hUpdateThread;
    std::atomic<bool> UpdateThreadRunning;
    std::atomic<bool> UpdateThreadExit;
    PlatformSemaphoreType m_UpdateStartSem;
    PlatformSemaphoreHandle UpdateThreadStart;
    PlatformThreadType ProtocolThread;
    PlatformThreadHandle hProtocolThread;
    std::atomic<bool> ProtocolThreadRunning;
    std::atomic<bool> ProtocolThreadExit;
    PlatformSemaphoreType m_ProtocolStartSem;
    PlatformSemaphoreHandle ProtocolThreadStart;
    char m_UpdateThreadName[kThreadNameLen];
    char m_ProtocolThreadName[kThreadNameLen];
    int m_protocolStack;
};
