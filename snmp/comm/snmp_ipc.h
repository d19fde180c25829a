// The link to the SNMP subagent: one TCP connection to 127.0.0.1:2001 that
// carries variable reads and writes, the community strings, registrations of
// further objects and trap requests.
//
// Owned by: the process (one link, g_subagentLink); lives until the process
//           ends, which it does with status 1 when the link breaks.
// Threads:  only the main thread sends requests (GET, SET, GET_COMM_STR), one
//           at a time, each followed by a wait for its answer; the receiving
//           thread reads every record, posts the waiter and runs the handler
//           for registrations and trap requests (answering registrations on
//           the same socket).
// Locking:  m_SendLock makes every record one whole write, so records of the
//           two threads never interleave; m_StateLock guards which answer is
//           awaited and the reply slot, which the receiving thread fills
//           before it posts getSetReqLock.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include <atomic>

#include "snmp/comm/snmp_ipc_msgs.h"

// What the agent does with records that are not answers. Runs on the
// receiving thread.
class ISubagentHandler {
public:
    virtual ~ISubagentHandler() {}
    // Both texts terminated, at most 15 characters.
    virtual void OnCommStrings(const char* ro, const char* rw) = 0;
    virtual void OnTrap(const SNMPSendTrapReqToAgent_t& req) = 0;
    // True when registered; false is answered with -3.
    virtual bool OnAddBase(const SNMPAddBaseObjectsReqToAgent_t& req) = 0;
    virtual bool OnAddColumn(const SNMPColumn_t& column) = 0;
};

// Result codes of the request calls.
const int IPC_ERR_NO_SUCH = -1;
const int IPC_ERR_BAD_VALUE = -2;
const int IPC_ERR_LINK = -3;

const uint16_t SUBAGENT_PORT = 2001;

class CSubagentLink {
public:
    CSubagentLink();
    ~CSubagentLink();

    // snmp_init_ipc_srv: peer address and port, semaphore; 0 or an errno.
    int InitIpc(const char* addr, uint16_t port);
    // snmp_ipc_main: connects (retrying every second), starts the receiving
    // thread and fetches the community strings. 0 or the thread error.
    int IpcMain(ISubagentHandler* pHandler);

    int DoGet(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len);
    int DoSet(int object, unsigned instance, const void* buf, unsigned len);

    // Handles one whole record received from the subagent (size is the
    // record's size for its type). False is a protocol error: an answer that
    // nobody awaits or of another type than the one awaited.
    bool HandleRecord(const uint8_t* rec, unsigned size);

    // Called when the link ends (closed, read error, lost framing, protocol
    // error) after the reason was printed; the default ends the process with
    // status 1. Tests and fuzz targets replace it.
    void SetLinkLostHook(void (*hook)(void* ctx), void* ctx);

    // For fuzz targets and unit tests that drive HandleRecord directly.
    void ExpectAnswer(int type);
    void SetHandler(ISubagentHandler* pHandler) { m_pHandler = pHandler; }
    bool Connected() const { return connected.load(); }

private:
    bool SendRecord(const uint8_t* data, unsigned len);
    // Sends a request and waits for its answer; false if the send failed.
    bool Transact(int type, const uint8_t* data, unsigned len);
    void LinkLost(const char* why);
    static void* RecvThread(void* arg);
    void RecvLoop();

    int m_Sock;
    sockaddr_in m_Peer;
    std::atomic<bool> connected;
    bool m_SemInitd;
    pthread_mutex_t m_SendLock;
    pthread_mutex_t m_StateLock;
    sem_t getSetReqLock;
    int m_Awaiting;                      // msgType of the awaited answer, -1 for none
    uint8_t getBuffer[IPC_VALUE_LEN];    // reply slot
    unsigned getBuffLen;
    int getSetError;
    ISubagentHandler* m_pHandler;
    pthread_t m_Thread;
    void (*m_LostHook)(void*);
    void* m_LostCtx;
    // Receiving thread only; kept off its stack. Room for the largest record
    // and what may follow it in the same receive.
    uint8_t m_Rx[2 * IPC_MAX_RECORD];
    SNMPAddBaseObjectsReqToAgent_t m_AddBase;
};

extern CSubagentLink g_subagentLink;

// The process-wide link under the names the agent uses.
int snmp_init_ipc_srv();
int snmp_ipc_main(ISubagentHandler* pHandler);
int do_get_request(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len);
int do_set_request(int object, unsigned instance, const void* buf, unsigned len);
