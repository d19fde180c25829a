// One listening TCP socket and its accept thread, handing each accepted
// connection to one of up to four registered sinks (server ports).
//
// Owned by: the port manager (2500, 3737-3740) and the menu manager (2005);
//           an accept server listens for the life of the process.
// Threads:  the accept thread accepts and hands over; the main thread sets
//           the port, starts, stops and (un)registers sinks.
// Locking:  Mutex guards ConnectionServer and ConnectedIp, and is held while
//           the accept thread calls into a sink (bounded: a sink's hand-over
//           waits at most about one server-thread cycle, plus a send bound).
#pragma once

#include "platform_linux/platform_services.h"

typedef int SOCKET;

class IConnectionSink {
public:
    virtual ~IConnectionSink() {}
    // Takes over the connected socket; false if the sink is not accepting.
    virtual bool NewConnection(SOCKET s) = 0;
    // No connection and none closing.
    virtual bool IsClosed() = 0;
    // Configured to accept connections.
    virtual bool IsEnabled() = 0;
    // Serves a peer of this address (4 bytes, first octet first).
    virtual bool AcceptsPeer(const unsigned char*) { return true; }
    // The only peer it serves, if it names one.
    virtual bool AcceptFrom(unsigned char*) { return false; }
};

class CAcceptServer {
public:
    static constexpr int kMaxSinks = 4;

    CAcceptServer();

    void InitResources();
    // Opens the listening socket; prints the reason and returns false when
    // the socket cannot be created, bound or put to listen.
    bool SetServerPort(int portnumber);
    void Start();
    void Stop();
    // While held, an accepted connection waits unserved (at most
    // kHoldBoundMs) instead of being closed for want of a port: a
    // reconfiguration holds its accept servers, so a client that reconnects
    // at once meets the new configuration, not a second close.
    static const int kHoldBoundMs = 10000;
    void Hold();
    void Release();
    bool RegisterServerSocket(IConnectionSink* srvr);
    bool RemoveServerSocket(IConnectionSink* srvr);
    int GetPortNumber() const { return Port; }

    // Sinks registered now (for the pool's own checks and tests).
    int RegisteredCount();
    bool IsRegistered(IConnectionSink* srvr);
    bool IsListening() const { return Listen_socket != -1; }

private:
    CAcceptServer(const CAcceptServer&) = delete;
    CAcceptServer& operator=(const CAcceptServer&) = delete;

    static void AcceptThreadEntry(void* arg);
    void AcceptThread();
    void HandOver(SOCKET s, const unsigned char* peerIp);
    void LogRefusal(const unsigned char* peerIp);
    void WaitWhileHeld();

    bool Initd;
    int Port;
    SOCKET Listen_socket;
    volatile bool ServerEnabled;
    PlatformThreadType sAcceptThread;
    PlatformThreadHandle AcceptThreadHandle;
    PlatformSemaphoreType sStartSem;
    PlatformSemaphoreHandle StartSem;
    volatile bool Held;
    PlatformSemaphoreType sReleaseSem;
    PlatformSemaphoreHandle ReleaseSem;  // posted by Release
    IConnectionSink* ConnectionServer[kMaxSinks];
    unsigned char ConnectedIp[kMaxSinks][4];  // last peer each slot accepted
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
};
