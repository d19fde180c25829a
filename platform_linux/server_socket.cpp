/*
 * Serves one TCP connection at a time on sockets that are handed to it already connected.
 * NewConnection puts a socket in a slot and waits while the server thread adopts it in place of
 * the open one. Other threads only ask for a close; the server thread carries it out, or leaves
 * the last step to a receive still waiting on the socket. TxLock covers a whole send and Mutex the
 * short looks at shared state; where both are held, TxLock is taken first. InitResources comes
 * first, then Init opens the port to hand-overs.
 */
#include "platform_linux/server_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/sc_assert.h"
#include "platform_linux/socket_io.h"

CServerSocket::CServerSocket()
    : Initd(false),
      Port(-1),
      ServerPortEnabled(false),
      sMutex(),
      Mutex(nullptr),
      sCloseRequiredSignal(),
      CloseRequiredSignal(nullptr),
      sConnect(),
      Connect(nullptr),
      sServerThread(),
      ServerThreadHandle(nullptr),
      Connected(false),
      CloseRequired(false),
      Socket(-1),
      NewClientConnection(false),
      NewSocket(-1),
      ConnectionPending(false),
      sAdopted(),
      Adopted(nullptr),
      WakeFd(-1),
      RxSocket(-1),
      RxCloseDeferred(false),
      sTxLock(),
      TxLock(nullptr),
      AcceptFromSet(false),
      AcceptFromIp(),
      PeerKnown(false),
      PeerIp(),
      ConnectionNo(0),
      RxConnection(0)
{
}

void CServerSocket::InitResources()
{
    if (Initd)
        return;
    Mutex = CPlatformServices::MutexAllocate(&sMutex);
    TxLock = CPlatformServices::MutexAllocate(&sTxLock);
    CloseRequiredSignal = CPlatformServices::SemaphoreAllocate(&sCloseRequiredSignal, 0);
    Connect = CPlatformServices::SemaphoreAllocate(&sConnect, 0);
    Adopted = CPlatformServices::SemaphoreAllocate(&sAdopted, 0);
    WakeFd = WakeHandleCreate();
    ServerPortEnabled = false;
    Connected = false;
    CloseRequired = false;
    NewClientConnection = false;
    ConnectionPending = false;
    Port = -1;
    Socket = -1;
    NewSocket = -1;
    Initd = true;
    // The thread starts last, as it uses the semaphores and locks made above.
    ServerThreadHandle = CPlatformServices::ThreadStart(&sServerThread, ServerThreadEntry, this, 16384, "ServerThread");
}

bool CServerSocket::Init(int portnumber, const unsigned char* acceptFrom)
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    Port = portnumber;
    AcceptFromSet = acceptFrom != nullptr;
    memset(AcceptFromIp, 0, sizeof AcceptFromIp);
    if (acceptFrom != nullptr)
        memcpy(AcceptFromIp, acceptFrom, sizeof AcceptFromIp);
    ServerPortEnabled = true;
    NewClientConnection = false;
    CPlatformServices::MutexUnlock(Mutex);
    return true;
}

bool CServerSocket::AcceptsPeer(const unsigned char* peerIp)
{
    CPlatformServices::MutexLock(Mutex);
    const bool ok = !AcceptFromSet || memcmp(AcceptFromIp, peerIp, sizeof AcceptFromIp) == 0;
    CPlatformServices::MutexUnlock(Mutex);
    return ok;
}

bool CServerSocket::CopyAddress(const bool& valid, const unsigned char* from, unsigned char* to)
{
    CPlatformServices::MutexLock(Mutex);
    // valid is a reference so that it is read here, under the mutex, and matches the bytes copied
    // with it; a plain value would have been read before the lock. The four bytes are written even
    // when the answer is false.
    const bool v = valid;
    memcpy(to, from, 4);
    CPlatformServices::MutexUnlock(Mutex);
    return v;
}

bool CServerSocket::AcceptFrom(unsigned char* ip)
{
    return CopyAddress(AcceptFromSet, AcceptFromIp, ip);
}

bool CServerSocket::GetPeerAddress(unsigned char* ip)
{
    return CopyAddress(PeerKnown, PeerIp, ip);
}

void CServerSocket::Shutdown()
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    // The socket is not closed here: the server thread does that once a send in progress has
    // ended.
    if (Connected)
        SetCloseRequired();
    // A hand-over still pending is then adopted and closed at once.
    ServerPortEnabled = false;
    Port = -1;
    CPlatformServices::MutexUnlock(Mutex);
    WakeHandleSignal(WakeFd);
}

void CServerSocket::Wake()
{
    WakeHandleSignal(WakeFd);
}

void CServerSocket::CloseConnection()
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    if (Connected)
        SetCloseRequired();
    CPlatformServices::MutexUnlock(Mutex);
}

void CServerSocket::debug_prefix()
{
    printf("port %d@%p [%lu]: ", Port, static_cast<void*>(this), static_cast<unsigned long>(pthread_self()));
}

bool CServerSocket::HasNewConnection()
{
    // Test and clear are one step: a connection flagged between a separate read and clear would be
    // lost.
    return __atomic_exchange_n(&NewClientConnection, false, __ATOMIC_ACQ_REL);
}

void CServerSocket::SetCloseRequired()
{
    // Called with Mutex held. The flag keeps it to one post for each close, however many threads
    // ask.
    if (!CloseRequired) {
        CloseRequired = true;
        CPlatformServices::SemaphorePost(CloseRequiredSignal);
    }
}

void CServerSocket::CloseLocked()
{
    // Called with TxLock and Mutex held, so no send is using the socket.
    CloseRequired = false;
    Connected = false;
    if (Socket != -1 && Socket == RxSocket) {
        // A receive is waiting on it: wake it, and let it close the socket.
        shutdown(Socket, SHUT_RDWR);
        // Closing now would free the descriptor number for reuse while the receive still polls it.
        RxCloseDeferred = true;
    } else {
        SocketClose(Socket);
    }
    Socket = -1;
    WakeHandleSignal(WakeFd);
}

bool CServerSocket::NewConnection(SOCKET s)
{
    if (!ServerPortEnabled)
        return false;
    CPlatformServices::MutexLock(Mutex);
    // There is one slot, emptied before this call returns, so hand-overs have to come one at a
    // time.
    NewSocket = s;
    ConnectionPending = true;
    if (Connected)
        SetCloseRequired();
    CPlatformServices::MutexUnlock(Mutex);
    CPlatformServices::SemaphorePost(Connect);
    // One post for each pending connection the server thread deals with.
    CPlatformServices::SemaphorePend(Adopted);
    // Runs in the caller's thread with neither lock held, after the adoption, so an override can
    // call Send.
    OnNewConnection();
    return true;
}

void CServerSocket::ServerThreadEntry(void* arg)
{
    static_cast<CServerSocket*>(arg)->ServerThread();
}

void CServerSocket::ServerThread()
{
    for (;;) {
        // Every change that concerns this thread posts what it waits on: a
        // hand-over posts Connect (and, over an open connection, requires
        // its close); a close requirement posts CloseRequiredSignal. A
        // stale post only makes one pass find nothing to do.
        if (!ConnectionPending) {
            // A hand-over over an open connection posts both semaphores, but only
            // CloseRequiredSignal is waited on. The Connect post stays behind and ends the first
            // wait after that connection has closed, for one empty pass.
            if (Connected && !CloseRequired)
                CPlatformServices::SemaphorePend(CloseRequiredSignal);
            else if (!Connected)
                CPlatformServices::SemaphorePend(Connect);
        }

        if (ConnectionPending) {
            // TxLock first: a send in progress finishes (within its bound)
            // before its socket goes.
            CPlatformServices::MutexLock(TxLock);
            CPlatformServices::MutexLock(Mutex);
            // The newer connection always replaces the older one.
            if (Connected) {
                CloseRequired = true;
                CloseLocked();
            }
            Socket = NewSocket;
            NewSocket = -1;
            sockaddr_in peer;
            socklen_t len = sizeof peer;
            PeerKnown = getpeername(Socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET;
            memset(PeerIp, 0, sizeof PeerIp);
            if (PeerKnown)
                memcpy(PeerIp, &peer.sin_addr.s_addr, sizeof PeerIp);  // network order: first octet first
            uint32_t next = ConnectionNo + 1;
            // 0 is kept to mean whichever connection is open, so 4294967295 is followed by 1.
            if (next == 0)
                next = 1;
            __atomic_store_n(&ConnectionNo, next, __ATOMIC_RELEASE);
            if (ServerPortEnabled) {
                Connected = true;
                CloseRequired = false;
                NewClientConnection = true;
                WakeHandleSignal(WakeFd);
            } else {
                // The port was shut while the socket waited in the slot: it is closed without
                // setting NewClientConnection, so no protocol is told of it.
                CloseRequired = true;
                Connected = true;
                CloseLocked();
            }
            ConnectionPending = false;
            CPlatformServices::MutexUnlock(Mutex);
            CPlatformServices::MutexUnlock(TxLock);
            // Posted after both locks are released, as the waiting caller goes on to
            // OnNewConnection, which may send.
            CPlatformServices::SemaphorePost(Adopted);
        }

        if (Connected && CloseRequired) {
            CPlatformServices::MutexLock(TxLock);
            CPlatformServices::MutexLock(Mutex);
            if (Connected && CloseRequired)
                CloseLocked();
            CPlatformServices::MutexUnlock(Mutex);
            CPlatformServices::MutexUnlock(TxLock);
        }
    }
}

int CServerSocket::ReceiveTimeout(unsigned char* pData, int maxLength, int timeout)
{
    return Receive(pData, maxLength, timeout, false);
}

int CServerSocket::ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms)
{
    return Receive(pData, maxLength, timeout_ms, true);
}

int CServerSocket::Receive(unsigned char* pData, int maxLength, int timeout, bool wakeable)
{
    const int wakeFd = wakeable ? WakeFd : -1;
    CPlatformServices::MutexLock(Mutex);
    if (!Connected || CloseRequired || pData == nullptr || maxLength < 1 || RxSocket != -1) {
        CPlatformServices::MutexUnlock(Mutex);
        // Waiting here keeps a protocol thread that loops on receive from spinning while no
        // connection is up. A second receive during one in progress ends here too, as RxSocket
        // tracks just one.
        WaitIdle(wakeFd, timeout);
        __atomic_store_n(&RxConnection, ConnectionNumber(), __ATOMIC_RELEASE);
        return 0;
    }
    const SOCKET s = Socket;
    // Kept for the end of the call: if connection 4 is replaced by 5 while its bytes are being
    // read, RxConnection becomes 4, and an answer sent with SendOn for 4 goes nowhere instead of
    // to 5.
    const uint32_t connection = ConnectionNo;
    // From here until RxSocket is reset, the final close of this socket is left to this call.
    RxSocket = s;
    RxCloseDeferred = false;
    CPlatformServices::MutexUnlock(Mutex);

    int result = 0;
    bool peerClosed = false;
    const int ready = wakeFd >= 0 ? SocketWaitReadableOrWake(s, wakeFd, timeout) : SocketWaitReadable(s, timeout);
    if (ready == 2) {
        WakeHandleClear(wakeFd);
    } else if (ready > 0) {
        ssize_t n = recv(s, pData, static_cast<size_t>(maxLength), MSG_DONTWAIT);
        if (n > 0)
            result = static_cast<int>(n);
        else if (n == 0)
            peerClosed = true;
    }

    CPlatformServices::MutexLock(Mutex);
    RxSocket = -1;
    // Bytes belong to the connection they came from; after none, what
    // follows is for the one open now.
    __atomic_store_n(&RxConnection, result > 0 ? connection : ConnectionNo, __ATOMIC_RELEASE);
    // The server thread has already let go of s, and Socket may be a newer connection by now, so
    // only s is closed.
    if (RxCloseDeferred) {
        RxCloseDeferred = false;
        SocketClose(s);
    } else if (peerClosed && Socket == s && Connected) {
        SetCloseRequired();
    }
    CPlatformServices::MutexUnlock(Mutex);
    return result;
}

bool CServerSocket::Send(unsigned char* pData, int length)
{
    if (!Connected)
        return false;
    // TxLock is handed over locked and Transmit releases it. The test of Connected above is a
    // shortcut; Transmit repeats it under Mutex.
    CPlatformServices::MutexLock(TxLock);
    return Transmit(pData, length, false) == SENDIFREADY_SENT;
}

bool CServerSocket::SendOn(uint32_t connection, unsigned char* pData, int length)
{
    if (!Connected)
        return false;
    CPlatformServices::MutexLock(TxLock);
    return Transmit(pData, length, false, connection) == SENDIFREADY_SENT;
}

IStreamPortIO::eSendIfReady CServerSocket::SendIfReady(unsigned char* pData, int length)
{
    return SendIfReadyOn(0, pData, length);
}

IStreamPortIO::eSendIfReady CServerSocket::SendIfReadyOn(uint32_t connection, unsigned char* pData, int length)
{
    if (!Connected)
        return SENDIFREADY_FAILED;
    // Another sender mid-message: these bytes must not wait behind it.
    if (!CPlatformServices::MutexTryLock(TxLock))
        return SENDIFREADY_NOTHING;
    return Transmit(pData, length, true, connection);
}

IStreamPortIO::eSendIfReady CServerSocket::Transmit(unsigned char* pData, int length, bool ifReady,
                                                    uint32_t connection)
{
    // The port's mutex is not held over the send, so the protocol thread's
    // receive on the same port never waits for it; the socket cannot close
    // under us: the closer needs TxLock. Bytes meant for a connection that
    // has since been replaced go nowhere.
    CPlatformServices::MutexLock(Mutex);
    const bool meant = connection == 0 || connection == ConnectionNo;
    const SOCKET s = Connected && !CloseRequired && meant ? Socket : -1;
    CPlatformServices::MutexUnlock(Mutex);
    int r = -1;
    if (s != -1)
        r = ifReady ? SocketSendIfReady(s, pData, length, GetSendBoundMs())
                    : (SocketSendAll(s, pData, length, GetSendBoundMs()) ? 1 : -1);
    // TxLock is given up before the close is asked for. The socket may be replaced in that gap,
    // which is why Socket is compared with s below.
    CPlatformServices::MutexUnlock(TxLock);
    // With s at -1 nothing was tried: the sender gets a failure, but the connection open now is
    // not ended for it.
    if (r < 0 && s != -1) {
        // An error, or a peer that did not take the bytes within the bound,
        // ends the connection.
        CPlatformServices::MutexLock(Mutex);
        if (Socket == s && Connected)
            SetCloseRequired();
        CPlatformServices::MutexUnlock(Mutex);
    }
    // 0 comes only from SocketSendIfReady: nothing was written and the connection stays open.
    return r > 0 ? SENDIFREADY_SENT : (r == 0 ? SENDIFREADY_NOTHING : SENDIFREADY_FAILED);
}

// ----------------------------------------------------------------- telnet

void CTelnetSocket::OnNewConnection()
{
    // Telnet option commands: 255 opens a command, 253 is DO and 251 is WILL; option 3 is suppress
    // go-ahead and 1 is echo. Together they ask the client to send keys as they are typed and to
    // leave the echo to this side.
    unsigned char doSuppressGoAhead[3] = {255, 253, 3};
    unsigned char willEcho[3] = {255, 251, 1};
    unsigned char willSuppressGoAhead[3] = {255, 251, 3};
    unsigned char login[] = "login: ";
    Send(doSuppressGoAhead, 3);
    Send(willEcho, 3);
    Send(willSuppressGoAhead, 3);
    Send(login, 7);
    __atomic_store_n(&LoginResetMark, true, __ATOMIC_RELEASE);
}
