// UDP port: one socket bound for reception, datagrams sent to a fixed
// transmit port, and a reader thread that announces each waiting datagram.
//
// Owned by: the port manager's pool (one); never destroyed.
// Threads:  the reader thread (from Init to Shutdown) posts m_recvProduced
//           and waits for m_recvConsumed; the consumer waits on
//           GetEventHandle(), may take what else waits with
//           ReceiveWaitingPacket, and calls ReceivePacket exactly once per post;
//           SendPacket from any thread; Init and Shutdown on the main thread.
#pragma once

#include "platform_linux/port_io.h"

class CUdpSocket : public IDatagramPortIO {
public:
    CUdpSocket();

    void InitResources() override;
    void Shutdown() override;
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return PORT_TYPE_UDP; }
    int GetInterfaceId() override { return m_rxPort; }

    PlatformSemaphoreHandle GetEventHandle() override { return m_recvProduced; }
    bool SendPacket(unsigned char* ip, unsigned char* data, int length) override;
    // One datagram, cut to `length`; -1 when nothing (or an empty one) was read.
    int ReceivePacket(unsigned char* data, int length, unsigned char* from_ip) override;
    int ReceiveWaitingPacket(unsigned char* data, int length, unsigned char* from_ip) override;

    // Binds receivePort on any address. A failure leaves no socket open, so
    // a later configuration can try again.
    virtual bool Init(int receivePort, int transmitPort);

private:
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    static void ReaderThreadEntry(void* arg);
    void ReaderThread();

    PlatformSemaphoreType m_sRecvProduced;
    PlatformSemaphoreHandle m_recvProduced;
    PlatformSemaphoreType m_sRecvConsumed;
    PlatformSemaphoreHandle m_recvConsumed;
    volatile int m_socket;
    int m_rxPort;
    int m_txPort;
    PlatformThreadType m_sThread;
    PlatformThreadHandle m_thread;
    volatile bool m_bThreadRunning;
    bool m_bInitd;
    volatile bool m_bThreadExit;
    int m_wakeFd;  // ends the reader's wait at Shutdown
};
