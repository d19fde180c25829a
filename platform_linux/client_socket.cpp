/*
 * Keeps one outgoing TCP connection alive from a thread of its own. Init stores the target and
 * posts StartSem; the client thread then connects, retries after a pause, and once connected
 * sleeps on CloseRequiredSignal. Other threads do not close the socket in use: they set
 * CloseRequired, and the client thread does the closing in CloseIfRequired, or leaves the last
 * step to a receive in progress. Where both locks are needed, TxLock is taken before Mutex. WakeFd
 * brings a waiting receiver back when the connection state changes.
 */
#include "platform_linux/client_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/sc_assert.h"
#include "platform_linux/socket_io.h"

CClientSocket::CClientSocket()
    : Initd(false),
      TargetPort(-1),
      TargetIp(),
      Connected(false),
      ClientEnabled(false),
      Socket(-1),
      NewConnection(false),
      sClientThread(),
      ClientThreadHandle(nullptr),
      sStartSem(),
      StartSem(nullptr),
      sCloseRequiredSignal(),
      CloseRequiredSignal(nullptr),
      CloseRequired(false),
      sMutex(),
      Mutex(nullptr),
      sTxLock(),
      TxLock(nullptr),
      Generation(0),
      WakeFd(-1),
      RxSocket(-1),
      RxCloseDeferred(false)
{
}

void CClientSocket::InitResources()
{
    FATAL_ASSERT(!Initd);
    StartSem = CPlatformServices::SemaphoreAllocate(&sStartSem, 0);
    CloseRequiredSignal = CPlatformServices::SemaphoreAllocate(&sCloseRequiredSignal, 0);
    Mutex = CPlatformServices::MutexAllocate(&sMutex);
    TxLock = CPlatformServices::MutexAllocate(&sTxLock);
    WakeFd = WakeHandleCreate();
    Connected = false;
    CloseRequired = false;
    Initd = true;
    // Last, because the thread pends on StartSem at once and needs every lock and semaphore above.
    ClientThreadHandle = CPlatformServices::ThreadStart(&sClientThread, ClientThreadEntry, this, 16384, "ClientThread");
}

bool CClientSocket::Init(unsigned char* pIpAddress, int portnumber)
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    TargetPort = portnumber;
    if (pIpAddress != nullptr)
        memcpy(TargetIp, pIpAddress, 4);
    else
        memset(TargetIp, 0, 4);
    // Makes an attempt still inside connect() worthless: if it began at generation 3 and this
    // makes it 4, TryConnect closes its socket instead of using it.
    ++Generation;
    ClientEnabled = true;
    // Drops an unread report that belongs to the previous configuration.
    NewConnection = false;
    CPlatformServices::MutexUnlock(Mutex);
    CPlatformServices::SemaphorePost(StartSem);
    return true;
}

void CClientSocket::Shutdown()
{
    FATAL_ASSERT(Initd);
    printf("CClientSocket::Shutdown start\n");
    CPlatformServices::MutexLock(Mutex);
    // Only requests the close; this method returns without waiting for the client thread to carry
    // it out.
    if (Connected)
        SetCloseRequired();
    ClientEnabled = false;
    ++Generation;
    CPlatformServices::MutexUnlock(Mutex);
    // Wakes a thread sleeping between attempts, so it parks at once.
    CPlatformServices::SemaphorePost(CloseRequiredSignal);
    WakeHandleSignal(WakeFd);
}

void CClientSocket::Wake()
{
    WakeHandleSignal(WakeFd);
}

void CClientSocket::CloseConnection()
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    if (Connected)
        SetCloseRequired();
    CPlatformServices::MutexUnlock(Mutex);
}

bool CClientSocket::GetInterfaceAddr(unsigned char* pIp)
{
    if (pIp == nullptr)
        return false;
    CPlatformServices::MutexLock(Mutex);
    memcpy(pIp, TargetIp, 4);
    CPlatformServices::MutexUnlock(Mutex);
    return true;
}

bool CClientSocket::HasNewConnection()
{
    // Reads and clears in one step, so a connection made at the same moment is not lost and each
    // one is reported at most once.
    return __atomic_exchange_n(&NewConnection, false, __ATOMIC_ACQ_REL);
}

void CClientSocket::SetCloseRequired()
{
    // One post per request, however many callers ask; the flag falls again in CloseIfRequired or
    // with the next connection.
    if (!CloseRequired) {
        CloseRequired = true;
        CPlatformServices::SemaphorePost(CloseRequiredSignal);
    }
}

void CClientSocket::ClientThreadEntry(void* arg)
{
    static_cast<CClientSocket*>(arg)->ClientThread();
}

void CClientSocket::ClientThread()
{
    for (;;) {
        // A post left over from an Init made while the loop below was running costs just one more
        // turn here.
        CPlatformServices::SemaphorePend(StartSem);
        while (ClientEnabled) {
            if (!Connected)
                TryConnect();
            if (!Connected && ClientEnabled) {
                // Woken early by Shutdown; a stale post only shortens one wait.
                CPlatformServices::SemaphorePend(CloseRequiredSignal, kRetryMs);
                continue;
            }
            // Sleeps for as long as the connection is good. A request made before this test skips
            // the wait.
            if (Connected && ClientEnabled && !CloseRequired)
                CPlatformServices::SemaphorePend(CloseRequiredSignal);
            // After a stale post CloseRequired is false, so nothing is closed and the loop goes
            // back to waiting.
            CloseIfRequired();
        }
        // Shutdown clears ClientEnabled, which can end the loop with a close still requested; it
        // is done before the thread parks.
        CloseIfRequired();
    }
}

void CClientSocket::CloseIfRequired()
{
    // TxLock first: a send in progress finishes (within its bound) before
    // its socket goes.
    CPlatformServices::MutexLock(TxLock);
    // Transmit also takes Mutex while holding TxLock, so taking them in the opposite order
    // anywhere could deadlock.
    CPlatformServices::MutexLock(Mutex);
    if (Connected && CloseRequired) {
        CloseRequired = false;
        Connected = false;
        // A receive is waiting on this descriptor. shutdown() ends its wait while the number stays
        // taken, so no newly opened file can get it under the receiver; Receive closes it on its
        // way out.
        if (Socket == RxSocket) {
            shutdown(Socket, SHUT_RDWR);
            RxCloseDeferred = true;
        } else {
            SocketClose(Socket);
        }
        // Cleared in both cases, so later sends and receives no longer find the old socket.
        Socket = -1;
        WakeHandleSignal(WakeFd);
    }
    CPlatformServices::MutexUnlock(Mutex);
    CPlatformServices::MutexUnlock(TxLock);
}

void CClientSocket::TryConnect()
{
    // The target is copied so that connect(), which can block for long, runs without Mutex and
    // does not hold up Init or Shutdown.
    CPlatformServices::MutexLock(Mutex);
    unsigned char ip[4];
    memcpy(ip, TargetIp, 4);
    const int port = TargetPort;
    const unsigned generation = Generation;
    const bool connected = Connected;
    CPlatformServices::MutexUnlock(Mutex);
    // TargetPort starts at -1. With an unusable port no attempt is made and the client thread just
    // comes back after its retry pause.
    if (connected || port < 0 || port > 65535)
        return;

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // The four bytes are already in network order, first octet first, so no htonl is applied.
    memcpy(&addr.sin_addr.s_addr, ip, 4);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int r;
    do {
        r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        SocketClose(s);
        return;
    }
    SocketNoDelay(s);

    CPlatformServices::MutexLock(Mutex);
    // Init or Shutdown may have run during connect(), so the snapshot is checked again before the
    // socket is published.
    if (generation == Generation && ClientEnabled && !Connected) {
        Socket = s;
        Connected = true;
        // A request aimed at the previous connection must not close this one.
        CloseRequired = false;
        NewConnection = true;
        // Ownership has passed to Socket, so the close at the end has no socket to act on.
        s = -1;
        WakeHandleSignal(WakeFd);
    }
    CPlatformServices::MutexUnlock(Mutex);
    // The configuration changed while connecting: the late connection is not used.
    SocketClose(s);
}

int CClientSocket::ReceiveTimeout(unsigned char* pData, int maxLength, int timeout_ms)
{
    return Receive(pData, maxLength, timeout_ms, false);
}

int CClientSocket::ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms)
{
    return Receive(pData, maxLength, timeout_ms, true);
}

int CClientSocket::Receive(unsigned char* pData, int maxLength, int timeout_ms, bool wakeable)
{
    const int wakeFd = wakeable ? WakeFd : -1;
    CPlatformServices::MutexLock(Mutex);
    // Only one receive can be in progress, since RxSocket records a single user; a second caller
    // gets 0.
    if (!Connected || CloseRequired || pData == nullptr || maxLength < 1 || RxSocket != -1) {
        CPlatformServices::MutexUnlock(Mutex);
        // The result 0 covers not connected, timeout, wake-up and a lost connection alike.
        WaitIdle(wakeFd, timeout_ms);
        return 0;
    }
    const int s = Socket;
    // Set in the same hold of Mutex that read Socket; between two holds the client thread could
    // close the descriptor before seeing it in use.
    RxSocket = s;
    RxCloseDeferred = false;
    CPlatformServices::MutexUnlock(Mutex);

    int result = 0;
    bool broken = false;
    const int ready = wakeFd >= 0 ? SocketWaitReadableOrWake(s, wakeFd, timeout_ms) : SocketWaitReadable(s, timeout_ms);
    if (ready < 0) {
        broken = true;
    } else if (ready == 2) {
        // Cleared so the next wait does not return at once. Data that arrived meanwhile stays in
        // the socket for the next call.
        WakeHandleClear(wakeFd);
    } else if (ready > 0) {
        // Does not block even if the readiness has gone by now; that case shows as EAGAIN and
        // counts as no data, whereas 0 is the peer's end of stream.
        ssize_t n = recv(s, pData, static_cast<size_t>(maxLength), MSG_DONTWAIT);
        if (n > 0)
            result = static_cast<int>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            broken = true;
    }

    CPlatformServices::MutexLock(Mutex);
    RxSocket = -1;
    // The client thread gave up the socket during the wait, so the last user closes it. Bytes
    // already read are still returned.
    if (RxCloseDeferred) {
        RxCloseDeferred = false;
        SocketClose(s);
    } else if (broken && Socket == s && Connected) {
        SetCloseRequired();
    }
    CPlatformServices::MutexUnlock(Mutex);
    return result;
}

bool CClientSocket::Send(unsigned char* pData, int length)
{
    CPlatformServices::MutexLock(TxLock);
    // Transmit releases TxLock on every path, so it is not unlocked here.
    return Transmit(pData, length, false) == SENDIFREADY_SENT;
}

IStreamPortIO::eSendIfReady CClientSocket::SendIfReady(unsigned char* pData, int length)
{
    // Another sender mid-message: these bytes must not wait behind it.
    if (!CPlatformServices::MutexTryLock(TxLock))
        return SENDIFREADY_NOTHING;
    return Transmit(pData, length, true);
}

IStreamPortIO::eSendIfReady CClientSocket::Transmit(unsigned char* pData, int length, bool ifReady)
{
    CPlatformServices::MutexLock(Mutex);
    const bool usable = Connected && !CloseRequired;
    const int s = Socket;
    CPlatformServices::MutexUnlock(Mutex);
    if (!usable) {
        CPlatformServices::MutexUnlock(TxLock);
        return SENDIFREADY_FAILED;
    }
    // The socket cannot close under us: the closer needs TxLock.
    const int r = ifReady ? SocketSendIfReady(s, pData, length, GetSendBoundMs())
                          : (SocketSendAll(s, pData, length, GetSendBoundMs()) ? 1 : -1);
    CPlatformServices::MutexUnlock(TxLock);
    if (r < 0) {
        CPlatformServices::MutexLock(Mutex);
        printf("error in sending client socket\n\r");
        // TxLock is free by now, so the client thread may already have closed this socket and set
        // Socket to -1; then there is nothing left to request.
        if (Socket == s)
            SetCloseRequired();
        CPlatformServices::MutexUnlock(Mutex);
    }
    // Zero can come only from the if-ready path: nothing was sent and the connection stays up.
    return r > 0 ? SENDIFREADY_SENT : (r == 0 ? SENDIFREADY_NOTHING : SENDIFREADY_FAILED);
}
