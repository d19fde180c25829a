/*
 * Binds a datagram socket and runs a thread that turns its readiness into semaphore posts. After
 * each post of m_recvProduced the reader stops until ReceivePacket posts m_recvConsumed, so a
 * datagram still unread is not announced over and over. InitResources must come before Init, which
 * opens the socket and starts the reader. Shutdown asks the reader to stop, and the reader itself
 * closes the socket. Sends and reads do not block, and they fail while m_socket is -1.
 */
#include "platform_linux/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/sc_assert.h"
#include "platform_linux/card_root.h"
#include "platform_linux/socket_io.h"

CUdpSocket::CUdpSocket()
    : m_sRecvProduced(),
      m_recvProduced(nullptr),
      m_sRecvConsumed(),
      m_recvConsumed(nullptr),
      m_socket(-1),
      m_rxPort(-1),
      m_txPort(-1),
      m_sThread(),
      m_thread(nullptr),
      m_bThreadRunning(false),
      m_bInitd(false),
      m_bThreadExit(false),
      m_wakeFd(-1)
{
}

void CUdpSocket::InitResources()
{
    m_bThreadExit = false;
    m_bThreadRunning = false;
    m_socket = -1;
    m_recvProduced = CPlatformServices::SemaphoreAllocate(&m_sRecvProduced, 0);
    m_recvConsumed = CPlatformServices::SemaphoreAllocate(&m_sRecvConsumed, 0);
    m_wakeFd = WakeHandleCreate();
    m_bInitd = true;
}

bool CUdpSocket::Init(int receivePort, int transmitPort)
{
    FATAL_ASSERT(m_bInitd);
    // Holds again after a Shutdown, because the reader sets m_socket to -1 before it reports its
    // exit.
    FATAL_ASSERT(m_socket == -1);
    FATAL_ASSERT(!m_bThreadRunning);
    m_rxPort = receivePort;
    m_txPort = transmitPort;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // Under a development card root, stand-in panels bind the same port on
    // their own 127.0.0.x addresses; the card itself never shares its port.
    if (!CardRootIsCard()) {
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(receivePort));
    // The range is tested before bind because the cast above keeps only 16 bits: 65537 would
    // otherwise bind port 1.
    if (receivePort < 0 || receivePort > 65535 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Left open, the socket would trip "m_socket == -1" at the next Init.
        SocketClose(s);
        return false;
    }
    m_socket = s;
    // Both flags are set before the thread starts: the reader leaves its loop as soon as it sees
    // m_bThreadRunning false.
    m_bThreadExit = false;
    m_bThreadRunning = true;
    m_thread = CPlatformServices::ThreadStart(&m_sThread, ReaderThreadEntry, this, 10240, "UdpReader");
    return true;
}

void CUdpSocket::Shutdown()
{
    if (!m_bThreadRunning)
        return;
    // The flag falls first, then both places where the reader can wait are released: the pend on
    // m_recvConsumed and the wait on the socket. In the other order the reader could wake, still
    // see true and wait again.
    m_bThreadRunning = false;
    CPlatformServices::SemaphorePost(m_recvConsumed);
    WakeHandleSignal(m_wakeFd);
    while (!m_bThreadExit)
        CPlatformServices::ThreadSleepMs(10);
    // Drops leftover posts, such as the one above when the reader was not pending, so that the
    // next Init starts with both counts at zero.
    while (CPlatformServices::SemaphorePend(m_recvProduced, 0)) {
    }
    while (CPlatformServices::SemaphorePend(m_recvConsumed, 0)) {
    }
}

bool CUdpSocket::SendPacket(unsigned char* ip, unsigned char* data, int length)
{
    // One copy serves the test and the call, since the reader thread may set m_socket to -1 in
    // between.
    const int s = m_socket;
    if (ip == nullptr || data == nullptr || length < 1 || s == -1)
        return false;
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr.s_addr, ip, 4);
    to.sin_port = htons(static_cast<uint16_t>(m_txPort));
    // A full send buffer makes this fail at once instead of waiting, and the caller gets false.
    ssize_t n = sendto(s, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == length;
}

int CUdpSocket::ReceiveWaitingPacket(unsigned char* data, int length, unsigned char* from_ip)
{
    const int s = m_socket;
    ssize_t n = -1;
    if (s != -1 && data != nullptr && length > 0) {
        sockaddr_in from;
        socklen_t fromLen = sizeof from;
        memset(&from, 0, sizeof from);
        // Never blocks: nothing waiting, nothing read.
        n = recvfrom(s, data, static_cast<size_t>(length), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n >= 0 && from_ip != nullptr)
            memcpy(from_ip, &from.sin_addr.s_addr, 4);
    }
    // An empty datagram also gives -1, although it has been taken off the socket and from_ip has
    // been filled.
    return n < 1 ? -1 : static_cast<int>(n);
}

int CUdpSocket::ReceivePacket(unsigned char* data, int length, unsigned char* from_ip)
{
    const int n = ReceiveWaitingPacket(data, length, from_ip);
    // Posted even when nothing was read, for instance after ReceiveWaitingPacket emptied the
    // socket; the reader would otherwise stay in its pend and announce nothing more.
    CPlatformServices::SemaphorePost(m_recvConsumed);
    return n;
}

void CUdpSocket::ReaderThreadEntry(void* arg)
{
    static_cast<CUdpSocket*>(arg)->ReaderThread();
}

void CUdpSocket::ReaderThread()
{
    while (m_bThreadRunning) {
        // Woken by a datagram or by Shutdown; without a wake-up handle the
        // wait is bounded so that a stop is still seen.
        const int ready = SocketWaitReadableOrWake(m_socket, m_wakeFd, m_wakeFd >= 0 ? 60000 : 100);
        if (ready == 1) {
            CPlatformServices::SemaphorePost(m_recvProduced);
            CPlatformServices::SemaphorePend(m_recvConsumed);
        } else if (ready == 2) {
            WakeHandleClear(m_wakeFd);
        } else if (ready < 0) {
            // Keeps a wait that fails at once from turning the loop into a busy spin.
            CPlatformServices::ThreadSleepMs(100);
        }
    }
    const int s = m_socket;
    m_socket = -1;
    SocketClose(s);
    // Set last, because Shutdown returns on it and a following Init asserts that the socket is
    // gone.
    m_bThreadExit = true;
}
