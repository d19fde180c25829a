/*
 * Runs the accept side of one listening port. InitResources starts the accept thread, which parks
 * on StartSem until SetServerPort has a socket listening, and Start then lets connections through.
 * For each accepted connection the thread first sits out any hold, then refuses it if the server
 * is stopped, or has HandOver choose a sink for it. The sink table and the remembered peer
 * addresses are shared with the registering thread under Mutex. Hold, Release, Start and Stop only
 * change flags that the accept thread reads for its next decision.
 */
#include "platform_linux/accept_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/sc_assert.h"
#include "platform_linux/socket_io.h"

CAcceptServer::CAcceptServer()
    : Initd(false),
      Port(-1),
      Listen_socket(-1),
      ServerEnabled(false),
      sAcceptThread(),
      AcceptThreadHandle(nullptr),
      sStartSem(),
      StartSem(nullptr),
      Held(false),
      sReleaseSem(),
      ReleaseSem(nullptr),
      ConnectionServer(),
      ConnectedIp(),
      sMutex(),
      Mutex(nullptr)
{
}

void CAcceptServer::InitResources()
{
    if (Initd)
        return;
    Mutex = CPlatformServices::MutexAllocate(&sMutex);
    StartSem = CPlatformServices::SemaphoreAllocate(&sStartSem, 0);
    ReleaseSem = CPlatformServices::SemaphoreAllocate(&sReleaseSem, 0);
    for (int i = 0; i < kMaxSinks; ++i) {
        ConnectionServer[i] = nullptr;
        memset(ConnectedIp[i], 0, 4);
    }
    Port = -1;
    Initd = true;
    // Started last, because the thread pends on StartSem at once and later locks Mutex; both must
    // exist by then.
    AcceptThreadHandle = CPlatformServices::ThreadStart(&sAcceptThread, AcceptThreadEntry, this, 16384, "AcceptThread");
}

bool CAcceptServer::SetServerPort(int portnumber)
{
    FATAL_ASSERT(Initd);
    // Port is -1 only until a port has been opened, so a second call after a success fails here,
    // while every failure path below puts -1 back.
    FATAL_ASSERT(Port == -1);
    Port = portnumber;
    Listen_socket = -1;
    // A newly opened port accepts connections but closes them until Start is called.
    ServerEnabled = false;

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        printf("Network: Couldn't create socket\n");
        Port = -1;  // not listening: a later try may set it again
        return false;
    }
    // Lets bind succeed while connections of an earlier run still linger in TIME_WAIT on this
    // port.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(portnumber));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        printf("Network: Couldn't bind\n");
        SocketClose(s);
        Listen_socket = -1;
        Port = -1;
        return false;
    }
    if (listen(s, 128) != 0) {
        printf("Network: Listen error\n");
        SocketClose(s);
        Listen_socket = -1;
        Port = -1;
        return false;
    }
    // Stored before the post: the accept thread reads Listen_socket as soon as StartSem lets it
    // go.
    Listen_socket = s;
    CPlatformServices::SemaphorePost(StartSem);
    return true;
}

void CAcceptServer::Start()
{
    FATAL_ASSERT(Initd);
    FATAL_ASSERT(Port != -1);
    ServerEnabled = true;
}

void CAcceptServer::Stop()
{
    FATAL_ASSERT(Initd);
    FATAL_ASSERT(Port != -1);
    // The listening socket stays open, so clients still connect and are then closed. Connections
    // that sinks already hold are not touched.
    ServerEnabled = false;
}

void CAcceptServer::Hold()
{
    FATAL_ASSERT(Initd);
    Held = true;
}

void CAcceptServer::Release()
{
    FATAL_ASSERT(Initd);
    // Cleared before the post, so a waiter woken by it finds Held false and leaves its loop.
    Held = false;
    CPlatformServices::SemaphorePost(ReleaseSem);
}

void CAcceptServer::WaitWhileHeld()
{
    // The bound is measured per connection from this moment, not from the call of Hold.
    timespec start, now;
    CPlatformServices::ClockGetTime(&start);
    while (Held) {
        CPlatformServices::SemaphorePend(ReleaseSem, 100);  // a stale post only ends one pass early
        CPlatformServices::ClockGetTime(&now);
        // The nanosecond part may be negative and still sums correctly: from 5.9 s to 6.1 s gives
        // 1000 - 800 = 200 ms.
        const long ms = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        // Past the bound the connection goes on as if released, though Held is still true.
        if (ms >= kHoldBoundMs)
            break;
    }
}

bool CAcceptServer::RegisterServerSocket(IConnectionSink* srvr)
{
    FATAL_ASSERT(Initd);
    if (srvr == nullptr)
        return false;
    bool done = false;
    CPlatformServices::MutexLock(Mutex);
    // Takes the first empty slot and returns false when all are taken. Duplicates are not looked
    // for: a sink registered twice fills two slots and needs two removals.
    for (int i = 0; i < kMaxSinks && !done; ++i) {
        if (ConnectionServer[i] == nullptr) {
            ConnectionServer[i] = srvr;
            done = true;
        }
    }
    CPlatformServices::MutexUnlock(Mutex);
    return done;
}

bool CAcceptServer::RemoveServerSocket(IConnectionSink* srvr)
{
    FATAL_ASSERT(Initd);
    bool done = false;
    // HandOver and LogRefusal call sinks with Mutex held, so taking it here waits until the accept
    // thread is out of the sink being removed.
    CPlatformServices::MutexLock(Mutex);
    for (int i = 0; i < kMaxSinks && !done; ++i) {
        if (srvr != nullptr && ConnectionServer[i] == srvr) {
            // Only the pointer goes; ConnectedIp keeps the slot's last peer.
            ConnectionServer[i] = nullptr;
            done = true;
        }
    }
    CPlatformServices::MutexUnlock(Mutex);
    return done;
}

int CAcceptServer::RegisteredCount()
{
    // Before InitResources there is no Mutex to lock, so the answer is given without it.
    if (!Initd)
        return 0;
    int n = 0;
    CPlatformServices::MutexLock(Mutex);
    for (int i = 0; i < kMaxSinks; ++i)
        n += ConnectionServer[i] != nullptr ? 1 : 0;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

bool CAcceptServer::IsRegistered(IConnectionSink* srvr)
{
    // A null pointer would otherwise match any empty slot.
    if (!Initd || srvr == nullptr)
        return false;
    bool found = false;
    CPlatformServices::MutexLock(Mutex);
    for (int i = 0; i < kMaxSinks; ++i)
        found = found || ConnectionServer[i] == srvr;
    CPlatformServices::MutexUnlock(Mutex);
    return found;
}

void CAcceptServer::AcceptThreadEntry(void* arg)
{
    static_cast<CAcceptServer*>(arg)->AcceptThread();
}

void CAcceptServer::AcceptThread()
{
    // Passed once. A failed SetServerPort does not post, so the thread stays parked through failed
    // tries.
    CPlatformServices::SemaphorePend(StartSem);
    for (;;) {
        sockaddr_in peer;
        // Set again on each pass, because accept4 overwrites it with the length of the peer's
        // address.
        socklen_t len = sizeof peer;
        memset(&peer, 0, sizeof peer);
        SOCKET s = accept4(Listen_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (s < 0) {
            // Out of descriptors and the like: pause, so a lasting failure
            // does not spin a core.
            if (errno != EINTR && errno != ECONNABORTED)
                CPlatformServices::ThreadSleepMs(100);
            continue;
        }
        unsigned char ip[4];
        memcpy(ip, &peer.sin_addr.s_addr, 4);  // network order: first octet first
        // This blocks the whole accept thread, so further clients wait in the listen queue
        // meanwhile.
        WaitWhileHeld();
        // Read after the hold, so a Start or Stop made during it decides this connection too.
        if (!ServerEnabled) {
            CPlatformServices::MutexLock(Mutex);
            LogRefusal(ip);
            CPlatformServices::MutexUnlock(Mutex);
            SocketClose(s);
            continue;
        }
        SocketNoDelay(s);
        HandOver(s, ip);
    }
}

namespace {

void AppendAddress(char* list, size_t size, const unsigned char* ip)
{
    const size_t used = strlen(list);
    // An address takes at most 15 characters and a separator 2, so four of them need 15 + 3 * 17 +
    // 1 = 67 bytes, within the callers' 80.
    snprintf(list + used, size - used, "%s%u.%u.%u.%u", used > 0 ? ", " : "", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace

void CAcceptServer::HandOver(SOCKET s, const unsigned char* peerIp)
{
    CPlatformServices::MutexLock(Mutex);
    // Index of the slot to use, or -1 while none fits; both searches stop once it is set.
    int chosen = -1;
    // A peer reconnecting from the same address returns to the same port,
    // even while that port still holds its previous connection.
    for (int i = 0; i < kMaxSinks && chosen < 0; ++i) {
        IConnectionSink* sink = ConnectionServer[i];
        if (sink != nullptr && memcmp(ConnectedIp[i], peerIp, 4) == 0 && sink->IsEnabled() && sink->AcceptsPeer(peerIp))
            chosen = i;
    }
    // Reached without a match by address: the first enabled sink without a connection that accepts
    // this peer gets it.
    for (int i = 0; i < kMaxSinks && chosen < 0; ++i) {
        IConnectionSink* sink = ConnectionServer[i];
        if (sink != nullptr && sink->IsClosed() && sink->IsEnabled() && sink->AcceptsPeer(peerIp))
            chosen = i;
    }
    // On true the sink owns the socket; otherwise it is closed here. A sink that declines ends the
    // search, and no other slot is tried.
    if (chosen >= 0 && ConnectionServer[chosen]->NewConnection(s)) {
        // Remembered only after a successful hand-over, so a refused peer does not change whom the
        // slot prefers.
        memcpy(ConnectedIp[chosen], peerIp, 4);
    } else {
        LogRefusal(peerIp);
        SocketClose(s);
    }
    CPlatformServices::MutexUnlock(Mutex);
}

// Why a connection was closed at accept, with both ends' addresses, so that a
// client whose takes vanish can learn why. Mutex held.
void CAcceptServer::LogRefusal(const unsigned char* peerIp)
{
    char busy[80] = "";  // the peers the port serves now
    char only[80] = "";  // the only peers it would serve
    for (int i = 0; i < kMaxSinks && ServerEnabled; ++i) {
        IConnectionSink* sink = ConnectionServer[i];
        if (sink == nullptr || !sink->IsEnabled())
            continue;
        unsigned char allowed[4];
        // A sink that rejects the address adds its named peer, if it has one, to the second list.
        // A sink that would accept it but is occupied adds its current peer to the first.
        if (!sink->AcceptsPeer(peerIp)) {
            if (sink->AcceptFrom(allowed))
                AppendAddress(only, sizeof only, allowed);
        } else if (!sink->IsClosed()) {
            AppendAddress(busy, sizeof busy, ConnectedIp[i]);
        }
    }
    char peer[20] = "";
    AppendAddress(peer, sizeof peer, peerIp);
    if (busy[0] != '\0')
        printf("Port %d: connection from %s closed: the port serves %s\n\r", Port, peer, busy);
    else if (only[0] != '\0')
        printf("Port %d: connection from %s closed: the port serves only %s\n\r", Port, peer, only);
    else
        printf("Port %d: connection from %s closed: no port of the configuration serves it\n\r", Port, peer);
}
