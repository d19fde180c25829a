// TCP client port: connects out to a server, keeps the connection and
// reconnects every 2 s while the port is configured.
//
// Owned by: the port manager's pool (five); never destroyed.
// Threads:  the client thread connects and closes; the protocol's threads
//           Send and ReceiveTimeout; the main thread Init, Shutdown and
//           CloseConnection.
// Locking:  Mutex guards the connection state and is never held across a
//           blocking call. TxLock serialises sends (each bounded by
//           IPortIO::GetSendBoundMs()); the client thread takes it before
//           closing, so a socket is never closed under a send. A socket a
//           receive is using is shut down by the closer and closed by the
//           receiver on its way out.
#pragma once

#include "platform_linux/port_io.h"

class CClientSocket : public IStreamPortIO {
public:
    static constexpr int kRetryMs = 2000;

    CClientSocket();

    void InitResources() override;
    void Shutdown() override;
    void CloseConnection() override;
    ePortInterfaceType GetInterfaceType() override { return PORT_TYPE_TCP_CLIENT; }
    int GetInterfaceId() override { return TargetPort; }
    bool GetInterfaceAddr(unsigned char* pIp) override;

    bool IsConnected() override { return Connected; }
    bool HasNewConnection() override;
    bool Send(unsigned char* pData, int length) override;
    bool SendsWithoutWaiting() override { return true; }
    eSendIfReady SendIfReady(unsigned char* pData, int length) override;
    int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms) override;
    // Woken when a connection is made or closed, by Shutdown and by Wake.
    int ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms) override;
    void Wake() override;
    void ResetReceive() override {}

    virtual bool SendPacket(unsigned char*, unsigned char*, int) { return false; }
    virtual int ReceivePacket(unsigned char*, int, unsigned char*) { return 0; }
    virtual int WaitForData(int) { return 0; }

    bool Init(unsigned char* pIpAddress, int portnumber);

private:
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    static void ClientThreadEntry(void* arg);
    void ClientThread();
    void TryConnect();
    void CloseIfRequired();
    int Receive(unsigned char* pData, int maxLength, int timeout_ms, bool wakeable);
    void SetCloseRequired();  // caller holds Mutex
    // The write of Send and SendIfReady; the caller holds TxLock, released here.
    eSendIfReady Transmit(unsigned char* pData, int length, bool ifReady);

    bool Initd;
    volatile int TargetPort;
    unsigned char TargetIp[4];
    volatile bool Connected;
    volatile bool ClientEnabled;
    int Socket;
    volatile bool NewConnection;
    PlatformThreadType sClientThread;
    PlatformThreadHandle ClientThreadHandle;
    PlatformSemaphoreType sStartSem;
    PlatformSemaphoreHandle StartSem;
    PlatformSemaphoreType sCloseRequiredSignal;
    PlatformSemaphoreHandle CloseRequiredSignal;
    volatile bool CloseRequired;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    PlatformMutexType sTxLock;
    PlatformMutexHandle TxLock;
    unsigned Generation;    // bumped by every Init: a late connect to an old target is dropped
    int WakeFd;             // the protocol thread's wake-up handle
    int RxSocket;           // the socket a ReceiveTimeout is using; -1 if none
    bool RxCloseDeferred;
};

typedef CClientSocket CTcpClientSocket;
