// The port interfaces: every channel the controller exchanges bytes over
// (serial lines, TCP connections, the UDP socket, the console) is one of
// these, so a protocol never learns which kind of channel carries it.
//
// Owned by: the port manager's pool (or, for the console and the telnet
//           port, the menu manager); ports are never destroyed.
// Threads:  each concrete port documents its own; debugf may be called from
//           any thread and serialises all port trace output.
#pragma once

#include "common/base/linked_list.h"
#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"

// Kind of a port object.
enum ePortInterfaceType {
    PORT_TYPE_NONE = 0,
    PORT_TYPE_SERIAL = 1,
    PORT_TYPE_VEBUS = 2,
    PORT_TYPE_TCP_SERVER = 3,
    PORT_TYPE_TCP_CLIENT = 4,
    PORT_TYPE_UDP = 5,
    PORT_TYPE_VIRTUAL = 6,  // reserved: the pool holds no port of this kind
    PORT_TYPE_MAX = 7,
};

// ePortInterface (port identity as the system configuration writes it)
// is one of the shared types.

class IStreamPortIO;
class IDatagramPortIO;

// Each port object is in exactly one of the port manager's two lists.
class IPortIO : public CLinkItem {
public:
    virtual void InitResources() = 0;   // once per object: mutexes, semaphores, threads
    virtual void Shutdown() = 0;        // end the use under the current configuration
    virtual void CloseConnection() = 0; // drop the connection, keep the configuration
    virtual ePortInterfaceType GetInterfaceType() = 0;
    virtual int GetInterfaceId() = 0;
    // Four zero bytes (nothing for a null pointer) and true, unless a kind
    // has an address of its own.
    virtual bool GetInterfaceAddr(unsigned char* pIp);
    virtual IStreamPortIO* getStream() { return nullptr; }
    virtual IDatagramPortIO* getDatagram() { return nullptr; }
    // "IPortIO @%p [%lu]: " with the object and the calling thread.
    virtual void debug_prefix();
    // Prefix and text (no line end added) as one unit; nothing before
    // debug_init().
    virtual void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    static void debug_init();

    static PlatformMutexType debug_lock;
    static bool debug_inited;

    // Bound on one Send of a stream socket port, in milliseconds (default
    // 2000). A peer that has not taken all the bytes within it counts as
    // broken and its connection is closed, so a stuck reader never holds up
    // the sending thread, its update queue or the port's own threads for
    // longer. Set at start-up or in tests; values below 1 mean 1.
    static void SetSendBoundMs(int ms);
    static int GetSendBoundMs();

protected:
    static PlatformMutexHandle s_debugLock;
};

// A byte stream.
class IStreamPortIO : public IPortIO {
public:
    IStreamPortIO* getStream() override { return this; }
    virtual bool IsConnected() = 0;
    // True exactly once after each new connection; reading clears it.
    virtual bool HasNewConnection() = 0;
    // Whether bytes sent now could reach a peer at all; the fan-out of
    // updates passes by ports that could not. A connection must be up; a
    // serial line always counts (nobody can tell whether a peer listens)
    // unless its port knows the line itself is missing.
    virtual bool CanReachPeer() { return GetInterfaceType() == PORT_TYPE_SERIAL || IsConnected(); }
    virtual bool Send(unsigned char* pData, int length) = 0;

    // A port that adopts connections (a TCP server port) numbers them from 1
    // as they come, so that nothing meant for one reaches the next; 0 where
    // there is no such thing.
    virtual uint32_t ConnectionNumber() { return 0; }
    // The connection the last receive read its bytes from (when it read
    // nothing, the one open at its end).
    virtual uint32_t LastReceiveConnection() { return ConnectionNumber(); }
    // Send while connection is the one open (0: whichever is); otherwise
    // false, nothing written and the open connection left alone.
    virtual bool SendOn(uint32_t connection, unsigned char* pData, int length)
    {
        return (connection == 0 || connection == ConnectionNumber()) && Send(pData, length);
    }

    enum eSendIfReady {
        SENDIFREADY_SENT = 0,     // every byte went
        SENDIFREADY_NOTHING = 1,  // nothing was written: the caller still has the bytes
        SENDIFREADY_FAILED = 2,   // the connection failed as a failed Send does
    };
    // Whether SendIfReady can write here without waiting; where it cannot,
    // a protocol's updates keep going out from its update thread.
    virtual bool SendsWithoutWaiting() { return false; }
    // Writes now what the connection can take without waiting for the peer
    // or for another sender. When only part of it fitted, the rest follows
    // the bounded way of Send before anyone else's bytes. Here: nothing.
    virtual eSendIfReady SendIfReady(unsigned char*, int) { return SENDIFREADY_NOTHING; }
    // SendIfReady while connection is the one open (0: whichever is);
    // otherwise SENDIFREADY_FAILED, nothing written and the open connection
    // left alone.
    virtual eSendIfReady SendIfReadyOn(uint32_t connection, unsigned char* pData, int length)
    {
        if (connection != 0 && connection != ConnectionNumber())
            return SENDIFREADY_FAILED;
        return SendIfReady(pData, length);
    }
    // Bytes placed in pData within timeout_ms: 0 on time-out, error or when
    // nothing is attached.
    virtual int ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms) = 0;
    virtual void ResetReceive() = 0;

    // What a protocol thread waits for: bytes that have arrived (read into
    // pData, at most maxLength, with one call), the port's wake-up (a
    // connection adopted or lost, Shutdown, Wake) or timeout_ms. Returns the
    // bytes read; 0 on a wake-up, a time-out, an error or nothing attached.
    // Ports without a wake-up handle receive for at most kReceiveSliceMs
    // instead, so their protocol threads see a stop that late at worst.
    virtual int ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms);
    // Makes the ReceiveOrWake in progress, or else the next one, return at
    // once. Safe from any thread.
    virtual void Wake() {}

    static const int kReceiveSliceMs = 10;
    // Longest wait of a protocol thread with nothing due.
    static const int kLongestWaitMs = 1000;

    // The wait until the next job of a protocol thread due in dueInMs (-1:
    // none), capped at kLongestWaitMs; under the test clock at most
    // kReceiveSliceMs, so moving the clock is seen at once.
    static int WaitForJobMs(int dueInMs);
};

// A datagram socket.
class IDatagramPortIO : public IPortIO {
public:
    IDatagramPortIO* getDatagram() override { return this; }
    // Posted once per waiting datagram; the consumer then reads it with
    // exactly one ReceivePacket.
    virtual PlatformSemaphoreHandle GetEventHandle() = 0;
    // ip: four bytes, first octet first.
    virtual bool SendPacket(unsigned char* ip, unsigned char* data, int length) = 0;
    virtual int ReceivePacket(unsigned char* data, int length, unsigned char* from_ip) = 0;
    // After a post and before its ReceivePacket: another datagram that is
    // waiting, read without ending the announcement, or -1 when none is; so
    // a consumer takes all that wait in one wake-up.
    virtual int ReceiveWaitingPacket(unsigned char*, int, unsigned char*) { return -1; }
};
