/*
 * Runs blocking request and answer calls over a socket that a second thread reads. InitIpc must
 * come first, since it stores the peer address and creates the semaphore; IpcMain then connects,
 * starts the receiving thread and makes the first request itself. DoGet and DoSet encode a record
 * and hand it to Transact, which notes the awaited type, sends and sleeps on the semaphore.
 * RecvLoop cuts the incoming bytes into records and passes them to HandleRecord, which fills the
 * reply slot and wakes the sleeper, or calls the handler. The free functions at the end forward to
 * the one global link.
 */
#include "snmp/comm/snmp_ipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

CSubagentLink g_subagentLink;

namespace {

// Default link-lost hook; it runs on the thread that called LinkLost.
void ExitWithStatusOne(void*)
{
    // _exit does not write out stdio buffers, so pending output is flushed here.
    fflush(stdout);
    _exit(1);  // the main thread may be blocked in the service loop: no unwinding
}

// Turns a fixed 15-byte field into a C string; out needs 16 bytes. A field holding 6 characters
// and 9 zeros gives a 6-character string, while a full field gets its only terminator from
// out[15].
void CopyText(char* out, const char* field)
{
    memcpy(out, field, IPC_COMM_LEN);
    out[IPC_COMM_LEN] = '\0';
}

void SleepOneSecond()
{
    // nanosleep writes the time still to wait back into ts, so a signal after 0.4 s leads to a
    // second sleep of 0.6 s, not a full new second.
    timespec ts = {1, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

CSubagentLink::CSubagentLink()
    : m_Sock(-1), connected(false), m_SemInitd(false), m_Awaiting(-1), getBuffLen(0), getSetError(0),
      m_pHandler(nullptr), m_Thread(), m_LostHook(ExitWithStatusOne), m_LostCtx(nullptr)
{
    memset(&m_Peer, 0, sizeof m_Peer);
    memset(getBuffer, 0, sizeof getBuffer);
    pthread_mutex_init(&m_SendLock, nullptr);
    pthread_mutex_init(&m_StateLock, nullptr);
}

// The semaphore exists only after a successful InitIpc, and destroying one that was never
// initialised is undefined.
CSubagentLink::~CSubagentLink()
{
    if (m_SemInitd)
        sem_destroy(&getSetReqLock);
}

int CSubagentLink::InitIpc(const char* addr, uint16_t port)
{
    m_Peer.sin_family = AF_INET;
    m_Peer.sin_port = htons(port);
    // inet_pton returns 0 for malformed text without setting errno, hence the fixed code.
    if (inet_pton(AF_INET, addr, &m_Peer.sin_addr) != 1)
        return EINVAL;
    // A second call must not initialise the semaphore again, which would be undefined, so the flag
    // outlives a failure of the socket call below.
    if (!m_SemInitd) {
        if (sem_init(&getSetReqLock, 0, 0) != 0)
            return errno;
        m_SemInitd = true;
    }
    // Close-on-exec keeps programs started by this process from inheriting the connection and
    // holding it open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    m_Sock = fd;
    return 0;
}

// The two fields are written without a lock and LinkLost reads them on the receiving thread, so
// set them before IpcMain. The hook is called without a null check and must not be null.
void CSubagentLink::SetLinkLostHook(void (*hook)(void*), void* ctx)
{
    m_LostHook = hook;
    m_LostCtx = ctx;
}

// Arms HandleRecord for one answer without sending anything. An accepted answer sets m_Awaiting
// back to -1, so call this again before each further answer.
void CSubagentLink::ExpectAnswer(int type)
{
    pthread_mutex_lock(&m_StateLock);
    m_Awaiting = type;
    pthread_mutex_unlock(&m_StateLock);
}

int CSubagentLink::IpcMain(ISubagentHandler* pHandler)
{
    m_pHandler = pHandler;
    printf("\n\rConnecting to SNMP subagent....\n\r");
    fflush(stdout);
    for (;;) {
        // The first pass uses the socket made by InitIpc; later passes find -1 here and create a
        // fresh one.
        if (m_Sock < 0)
            m_Sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Sock >= 0 && connect(m_Sock, reinterpret_cast<const sockaddr*>(&m_Peer), sizeof m_Peer) == 0)
            break;
        // A socket whose connect failed is not reused: its state is undefined.
        if (m_Sock >= 0)
            close(m_Sock);
        m_Sock = -1;
        SleepOneSecond();
    }
    // Every Get of a subagent object is one small record each way, waited
    // for: none may be held back for the peer's delayed acknowledgement.
    const int one = 1;
    setsockopt(m_Sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the receiving thread exists, so that a link lost at once leaves the flag false
    // instead of being overwritten with true.
    connected = true;
    printf("\n\rConnected\n\r");
    fflush(stdout);

    // The thread must run before the first Transact, because the answer that ends its wait is read
    // there. pthread_create returns the error code itself and does not use errno.
    int err = pthread_create(&m_Thread, nullptr, RecvThread, this);
    if (err != 0)
        return err;

    // getCommString: the handler stores the communities before the post.
    uint8_t rec[IPC_SIZE_COMM_REQ];
    SNMPGetReqCommStringFromAgent_t req = {GET_COMM_STR, 0};
    IpcEncode(req, rec);
    Transact(GET_COMM_STR, rec, sizeof rec);
    return 0;
}

bool CSubagentLink::SendRecord(const uint8_t* data, unsigned len)
{
    // Held across the whole loop, since send may take only part of a record: if 20 of 52 bytes go
    // out, the other 32 must follow before another thread's record starts.
    pthread_mutex_lock(&m_SendLock);
    unsigned done = 0;
    while (done < len) {
        // MSG_NOSIGNAL: a peer that went away must not kill us with SIGPIPE.
        ssize_t n = send(m_Sock, data + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<unsigned>(n);
    }
    pthread_mutex_unlock(&m_SendLock);
    return done == len;
}

// One request may be outstanding at a time, as there is a single m_Awaiting and a single reply
// slot. Handler callbacks must not get here: they run on the receiving thread, which would then
// wait for an answer that it has to read itself.
bool CSubagentLink::Transact(int type, const uint8_t* data, unsigned len)
{
    // The type is noted before sending, because the answer can arrive before send has returned;
    // HandleRecord would reject it as unexpected.
    pthread_mutex_lock(&m_StateLock);
    m_Awaiting = type;
    pthread_mutex_unlock(&m_StateLock);
    if (!SendRecord(data, len)) {
        pthread_mutex_lock(&m_StateLock);
        // Nothing is awaited after a failed send, so a later answer of this type counts as a
        // protocol error.
        m_Awaiting = -1;
        pthread_mutex_unlock(&m_StateLock);
        return false;
    }
    // The semaphore starts at 0 and gets one post per accepted answer; a signal that interrupts
    // the wait must not be taken for that post.
    while (sem_wait(&getSetReqLock) != 0 && errno == EINTR) {
    }
    return true;
}

// Returns 0 with the value in buf and its size in *len, one of the local negative codes, or the
// subagent's own error number unchanged. On a nonzero result buf and *len are left untouched.
int CSubagentLink::DoGet(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    if (!connected || buf == nullptr || maxLen == 0 || len == nullptr)
        return IPC_ERR_LINK;
    if (maxLen > IPC_VALUE_LEN)
        maxLen = IPC_VALUE_LEN;
    SNMPGetReqFromAgent_t req = {GET, object, instance};
    uint8_t rec[IPC_SIZE_GET_REQ];
    IpcEncode(req, rec);
    if (!Transact(GET, rec, sizeof rec))
        return IPC_ERR_LINK;
    pthread_mutex_lock(&m_StateLock);
    int err = getSetError;
    if (err == 0) {
        // A value that does not fit is refused, not cut: with maxLen 4 and a 6-byte answer the
        // caller gets IPC_ERR_BAD_VALUE.
        if (getBuffLen > maxLen) {
            err = IPC_ERR_BAD_VALUE;
        } else {
            memcpy(buf, getBuffer, getBuffLen);
            *len = getBuffLen;
        }
    }
    pthread_mutex_unlock(&m_StateLock);
    return err;
}

int CSubagentLink::DoSet(int object, unsigned instance, const void* buf, unsigned len)
{
    if (!connected || buf == nullptr)
        return IPC_ERR_LINK;
    // The value field holds 33 bytes: a longer value would arrive cut short.
    if (len > IPC_VALUE_LEN)
        return IPC_ERR_BAD_VALUE;
    SNMPSetReqFromAgent_t req;
    // The whole value field is sent whatever len is, so the bytes after a short value must be
    // zeros and not stack contents.
    memset(&req, 0, sizeof req);
    req.msgType = SET;
    req.object = object;
    req.instance = instance;
    memcpy(req.buffer, buf, len);
    req.len = len;
    uint8_t rec[IPC_SIZE_SET_REQ];
    IpcEncode(req, rec);
    if (!Transact(SET, rec, sizeof rec))
        return IPC_ERR_LINK;
    pthread_mutex_lock(&m_StateLock);
    int err = getSetError;
    pthread_mutex_unlock(&m_StateLock);
    return err;
}

bool CSubagentLink::HandleRecord(const uint8_t* rec, unsigned size)
{
    const uint8_t type = rec[0];
    // Size 0 stands for a type the subagent does not send. Past this check the type is one of the
    // six known ones, which lets the last else branch below assume ADDCOLUMN.
    if (size != IpcSizeFromSubagent(type) || size == 0)
        return false;

    if (type == GET || type == SET || type == GET_COMM_STR) {
        pthread_mutex_lock(&m_StateLock);
        // With nothing awaited m_Awaiting is -1, which no byte value equals, so an unsolicited
        // answer is rejected here too.
        if (m_Awaiting != type) {
            pthread_mutex_unlock(&m_StateLock);
            return false;
        }
        if (type == GET) {
            SNMPGetRespToAgent_t resp;
            IpcDecode(rec, &resp);
            // The length comes from the wire and must be checked before the copy into the 33-byte
            // slot. A length of 34 fails this one request but keeps the link, as the record itself
            // was framed correctly.
            if (resp.len > IPC_VALUE_LEN) {
                getSetError = IPC_ERR_BAD_VALUE;
            } else if (resp.error == 0) {
                memcpy(getBuffer, resp.buffer, resp.len);
                getBuffLen = resp.len;
                getSetError = 0;
            } else {
                getSetError = resp.error;
            }
        } else if (type == SET) {
            SNMPSetRespToAgent_t resp;
            IpcDecode(rec, &resp);
            getSetError = resp.error;
        } else {
            SNMPGetCommStrRespToAgent_t resp;
            IpcDecode(rec, &resp);
            char ro[IPC_COMM_LEN + 1];
            char rw[IPC_COMM_LEN + 1];
            CopyText(ro, resp.roCommStr);
            CopyText(rw, resp.rwCommStr);
            // Runs with m_StateLock held, so the handler must not call anything that takes this
            // lock, such as ExpectAnswer or DoGet.
            if (m_pHandler != nullptr)
                m_pHandler->OnCommStrings(ro, rw);
            getSetError = 0;
        }
        // Cleared before the post: once awake, the waiter may start its next request and set a new
        // type, which a later reset would wipe out.
        m_Awaiting = -1;
        pthread_mutex_unlock(&m_StateLock);
        if (m_SemInitd)
            sem_post(&getSetReqLock);
        return true;
    }

    if (type == TRAP) {
        SNMPSendTrapReqToAgent_t req;
        IpcDecode(rec, &req);
        if (m_pHandler != nullptr)
            m_pHandler->OnTrap(req);
        return true;
    }

    bool ok = false;
    if (type == ADDBASE) {
        IpcDecode(rec, &m_AddBase);
        ok = m_pHandler != nullptr && m_pHandler->OnAddBase(m_AddBase);
    } else {
        SNMPAddColumnReqToAgent_t req;
        IpcDecode(rec, &req);
        ok = m_pHandler != nullptr && m_pHandler->OnAddColumn(req.column);
    }
    // The answer repeats the request's type, so both kinds of registration share one record
    // layout.
    SNMPAddRespFromAgent_t resp = {type, ok ? 0 : IPC_ERR_LINK};
    uint8_t out[IPC_SIZE_ADD_RESP];
    IpcEncode(resp, out);
    if (m_Sock >= 0)
        SendRecord(out, sizeof out);  // a broken link shows on the next read
    return true;
}

// Clears connected before the hook runs, so new DoGet and DoSet calls fail at once if the hook
// returns. RecvLoop returns after this call, which ends the receiving thread.
void CSubagentLink::LinkLost(const char* why)
{
    printf("%s", why);
    fflush(stdout);
    connected = false;
    m_LostHook(m_LostCtx);
}

void* CSubagentLink::RecvThread(void* arg)
{
    static_cast<CSubagentLink*>(arg)->RecvLoop();
    return nullptr;
}

void CSubagentLink::RecvLoop()
{
    // One receive takes whatever has arrived (a record, the end of one, or
    // several), so an answer costs one call, not one for its header and one
    // for the rest; records are framed from the buffer exactly as when read
    // one by one.
    unsigned have = 0;
    for (;;) {
        unsigned used = 0;
        // Four bytes hold the type integer, whose low byte comes first on the wire; the smallest
        // record is 8 bytes, so waiting for them delays nothing.
        while (have - used >= 4) {
            const uint8_t* rec = m_Rx + used;
            unsigned size = IpcSizeFromSubagent(rec[0]);
            if (size == 0) {
                // The record's length is unknown, so the stream cannot be framed again.
                printf("Error: unknown message type %u from subagent\n", rec[0]);
                LinkLost("Error: subagent link lost its framing\n");
                return;
            }
            if (have - used < size)
                break;
            if (!HandleRecord(rec, size)) {
                printf("Error: unexpected answer of type %u from subagent\n", rec[0]);
                LinkLost("Error: subagent protocol error\n");
                return;
            }
            used += size;
        }
        // What is left is the start of one record, shorter than the largest.
        if (used > 0 && used < have)
            memmove(m_Rx, m_Rx + used, have - used);
        // If 60 bytes hold a 48-byte GET answer and 12 bytes of the next record, used is 48 and
        // those 12 now sit at the front. The remainder is under 5288 bytes in a buffer of 10576,
        // so recv is never given zero room, whose result of 0 would look like a disconnect.
        have -= used;
        ssize_t n = recv(m_Sock, m_Rx + have, sizeof m_Rx - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LinkLost("Error: subagent disconnected\n");
            return;
        }
        have += static_cast<unsigned>(n);
    }
}

// Call before snmp_ipc_main, which relies on the peer address and the semaphore set up here.
int snmp_init_ipc_srv()
{
    return g_subagentLink.InitIpc("127.0.0.1", SUBAGENT_PORT);
}

int snmp_ipc_main(ISubagentHandler* pHandler)
{
    return g_subagentLink.IpcMain(pHandler);
}

int do_get_request(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    return g_subagentLink.DoGet(object, instance, buf, maxLen, len);
}

int do_set_request(int object, unsigned instance, const void* buf, unsigned len)
{
    return g_subagentLink.DoSet(object, instance, buf, len);
}
