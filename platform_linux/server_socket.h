// TCP server port: carries at most one accepted connection at a time.
//
// Owned by: the port manager's pool (five), and the menu manager (the telnet
//           port); never destroyed.
// Threads:  the accept thread hands connections over (NewConnection, and
//           OnNewConnection after adoption); the server thread adopts and
//           closes them; the protocol's threads Send, ReceiveTimeout and poll
//           the flags; the main thread calls Init, Shutdown, CloseConnection.
// Locking:  Mutex guards Socket, Connected, CloseRequired, the hand-over and
//           the receive bookkeeping. TxLock (taken before Mutex) is held
//           across a send, which is bounded by IPortIO::GetSendBoundMs(),
//           and by the server thread while it closes or replaces the
//           connection. A receive waits without either.
//           The socket a receive is using is never closed under it: the
//           closer shuts it down and the receiver closes it on its way out,
//           so the descriptor number cannot be reused mid-read.
#pragma once

#include "platform_linux/accept_server.h"
#include "platform_linux/port_io.h"

class CServerSocket : public IStreamPortIO, public IConnectionSink {
public:
    CServerSocket();

    void InitResources() override;
    void Shutdown() override;
    void CloseConnection() override;
    ePortInterfaceType GetInterfaceType() override { return PORT_TYPE_TCP_SERVER; }
    int GetInterfaceId() override { return Port; }
    void debug_prefix() override;

    bool IsConnected() override { return Connected; }
    bool HasNewConnection() override;
    bool Send(unsigned char* pData, int length) override;
    uint32_t ConnectionNumber() override { return __atomic_load_n(&ConnectionNo, __ATOMIC_ACQUIRE); }
    uint32_t LastReceiveConnection() override { return __atomic_load_n(&RxConnection, __ATOMIC_ACQUIRE); }
    bool SendOn(uint32_t connection, unsigned char* pData, int length) override;
    bool SendsWithoutWaiting() override { return true; }
    eSendIfReady SendIfReady(unsigned char* pData, int length) override;
    eSendIfReady SendIfReadyOn(uint32_t connection, unsigned char* pData, int length) override;
    int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout) override;
    void ResetReceive() override {}
    // Woken when a connection is adopted or closed, by Shutdown and by Wake.
    int ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms) override;
    void Wake() override;

    virtual bool SendPacket(unsigned char*, unsigned char*, int) { return false; }
    virtual int ReceivePacket(unsigned char*, int, unsigned char*) { return 0; }

    bool NewConnection(SOCKET s) override;
    bool IsClosed() override { return !Connected && !CloseRequired; }
    bool IsEnabled() override { return ServerPortEnabled; }
    bool AcceptsPeer(const unsigned char* peerIp) override;

    // Runs on the accept thread after each adopted connection.
    virtual void OnNewConnection() {}

    // acceptFrom (4 bytes, first octet first): the only peer the port
    // serves; null serves any.
    bool Init(int portnumber, const unsigned char* acceptFrom = nullptr);
    // The only peer the port serves; false when it serves any.
    bool AcceptFrom(unsigned char* ip) override;
    // The peer of the connection adopted last (first octet first); false
    // before the first.
    bool GetPeerAddress(unsigned char* ip);

private:
    CServerSocket(const CServerSocket&) = delete;
    CServerSocket& operator=(const CServerSocket&) = delete;

    static void ServerThreadEntry(void* arg);
    void ServerThread();
    void SetCloseRequired();  // caller holds Mutex
    // The write of Send and SendIfReady, on connection (0: whichever is
    // open); the caller holds TxLock, released here.
    eSendIfReady Transmit(unsigned char* pData, int length, bool ifReady, uint32_t connection = 0);
    void CloseLocked();       // caller holds Mutex
    // One of the addresses below and its flag, read under Mutex.
    bool CopyAddress(const bool& valid, const unsigned char* from, unsigned char* to);
    int Receive(unsigned char* pData, int maxLength, int timeout, bool wakeable);

    bool Initd;
    volatile int Port;
    volatile bool ServerPortEnabled;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    PlatformSemaphoreType sCloseRequiredSignal;
    PlatformSemaphoreHandle CloseRequiredSignal;
    PlatformSemaphoreType sConnect;
    PlatformSemaphoreHandle Connect;
    PlatformThreadType sServerThread;
    PlatformThreadHandle ServerThreadHandle;
    volatile bool Connected;
    volatile bool CloseRequired;
    SOCKET Socket;
    volatile bool NewClientConnection;
    SOCKET NewSocket;
    volatile bool ConnectionPending;
    PlatformSemaphoreType sAdopted;  // the server thread has dealt with a pending connection
    PlatformSemaphoreHandle Adopted;
    int WakeFd;          // the protocol thread's wake-up handle
    SOCKET RxSocket;     // the socket a ReceiveTimeout is using; -1 if none
    bool RxCloseDeferred;  // RxSocket was shut down and awaits its close
    PlatformMutexType sTxLock;
    PlatformMutexHandle TxLock;  // held by a sender over its send, and by the closer (before Mutex)
    bool AcceptFromSet;
    unsigned char AcceptFromIp[4];
    bool PeerKnown;
    unsigned char PeerIp[4];     // of the connection adopted last
    uint32_t ConnectionNo;       // of the connection adopted last; counts from 1
    uint32_t RxConnection;       // the connection the last receive read from
};

// A server port that opens every connection with a telnet option
// negotiation and a login prompt, and marks it for the menu engine.
class CTelnetSocket : public CServerSocket {
public:
    CTelnetSocket() : LoginResetMark(false) {}

    void OnNewConnection() override;

    // True once after each new telnet connection; reading clears it. The
    // menu engine reads it on the main task and resets its login state
    // there, so the accept thread never touches menu state itself.
    bool TakeNewConnectionMark() { return __atomic_exchange_n(&LoginResetMark, false, __ATOMIC_ACQ_REL); }

private:
    bool LoginResetMark;
};
