/*
 * Runs the agent side of SNMPv1: answers requests on a UDP socket and sends enterprise traps for
 * the subagent. agentInit sets the communities, starts the up-time clock, opens the agent socket
 * and then brings up the subagent link with s_Handler; agentMain loops in snmp_service, which
 * gives each datagram to the message layer together with a gate leading back to the community
 * check and the registry. Trap requests enter through CAgentSubagentHandler, which rebuilds the
 * destination table before sending. Opening the agent socket also fills interface_ip, which trap
 * sockets bind to, so destinations are refused until that socket is open.
 */
#include "snmp/agent/snmp_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

pthread_mutex_t s_CommLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_TrapLock = PTHREAD_MUTEX_INITIALIZER;

// Both slots start empty. An empty slot grants nothing, because snmp_check_comm_string refuses a
// zero length before it compares.
char communitystrings[2][SNMP_COMM_MAX + 1];  // 0 read-write, 1 read-only
session AgentSession = {{-1, {}}, 0, 0, {}, 0};
// Entries below numSinks own an open socket. The others start zeroed, and 0 is a valid descriptor
// number, so they must not be passed to CloseSession.
session trapsinks[SNMP_MAX_TRAPSINKS];
uint8_t numSinks;
bool s_AgentInitd;
// Network byte order. Filled when the agent socket is opened, then used as the source address of
// trap and client sockets and as the agent address inside each trap.
in_addr interface_ip;
char s_Interface[IFNAMSIZ] = "eth0";
timespec snmp_starttime;
agentTcb_s agentTcb = {AGENT_INIT};
CAgentSubagentHandler s_Handler;

void SleepOneSecond()
{
    timespec ts = {1, 0};
    // nanosleep writes the unslept time back into ts, so a signal only resumes the remainder
    // instead of restarting the full second.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns -1 for null or overlong text and leaves the slot as it was. The length is checked first
// because snprintf would otherwise cut the text and store a different community.
int SetSlot(int slot, const char* text)
{
    if (text == nullptr || strlen(text) > SNMP_COMM_MAX)
        return -1;
    pthread_mutex_lock(&s_CommLock);
    snprintf(communitystrings[slot], sizeof communitystrings[slot], "%s", text);
    pthread_mutex_unlock(&s_CommLock);
    return 0;
}

// The caller holds s_CommLock. text needs no terminating zero: lengths are compared first, so
// memcmp reads at most len octets and a mere prefix does not match.
bool SlotMatches(int slot, const char* text, int len)
{
    size_t slotLen = strlen(communitystrings[slot]);
    return slotLen == static_cast<size_t>(len) && memcmp(communitystrings[slot], text, slotLen) == 0;
}

// Strict dotted IPv4; 0.0.0.0 is no destination.
bool ParseDestination(const char* text, in_addr* pAddr)
{
    return inet_pton(AF_INET, text, pAddr) == 1 && pAddr->s_addr != 0;
}

void ClearSession(session* s)
{
    memset(s, 0, sizeof *s);
    // Zeroing alone would leave descriptor 0, which may be a real open file; -1 marks the session
    // as having none.
    s->transport.sock = -1;
}

// Only for a session in use (its descriptor is open).
void CloseSession(session* s)
{
    if (s->transport.sock >= 0)
        close(s->transport.sock);
    ClearSession(s);
}

}  // namespace

void snmp_set_interface(const char* name)
{
    // Takes effect at the next address lookup, so it has to be called before agentInit to matter
    // for the agent socket. Longer names are cut to IFNAMSIZ - 1 characters.
    snprintf(s_Interface, sizeof s_Interface, "%s", name);
}

// Blocks for as long as the interface has no address, trying once a second. It returns -1 only
// when the probing socket cannot be created; an unknown interface name keeps it waiting too.
int snmp_get_myaddr(in_addr* pAddr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Start-up waits until the interface has been given an address.
    for (;;) {
        ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", s_Interface);
        if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
            in_addr a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
            if (a.s_addr != 0) {
                *pAddr = a;
                close(fd);
                return 0;
            }
        }
        SleepOneSecond();
    }
}

// ------------------------------------------------------------ communities

int snmp_set_readonly_string(const char* text)
{
    return SetSlot(1, text);
}

int snmp_set_readwrite_string(const char* text)
{
    return SetSlot(0, text);
}

int snmp_init_comm_strings(const char* ro, unsigned roMax, const char* rw, unsigned rwMax)
{
    // Both lengths are checked before either slot is written, so text refused here changes neither
    // community.
    if (ro == nullptr || rw == nullptr || strlen(ro) > roMax || strlen(rw) > rwMax)
        return -1;
    if (snmp_set_readonly_string(ro) != 0 || snmp_set_readwrite_string(rw) != 0)
        return -1;
    return 0;
}

// GET and GETNEXT accept either community, SET only the read-write one. Any other PDU type leaves
// ok false and is refused whatever the community.
bool snmp_check_comm_string(const char* text, int len, int pduType)
{
    // An empty community would match an empty slot: it never matches.
    if (text == nullptr || len <= 0 || len > static_cast<int>(SNMP_COMM_MAX))
        return false;
    pthread_mutex_lock(&s_CommLock);
    bool ok = false;
    if (pduType == SNMP_MSG_GET || pduType == SNMP_MSG_GETNEXT)
        ok = SlotMatches(0, text, len) || SlotMatches(1, text, len);
    else if (pduType == SNMP_MSG_SET)
        ok = SlotMatches(0, text, len);
    pthread_mutex_unlock(&s_CommLock);
    return ok;
}

void snmp_set_session_errno(int err)
{
    AgentSession.snmp_errno = err;
}

int snmp_get_session_errno()
{
    return AgentSession.snmp_errno;
}

namespace {
// Adapter that lets the message layer reach this program's community slots, session error and
// registry through an interface. It holds no state of its own.
class CAgentGate : public ISnmpRequestGate {
public:
    bool CommunityAllows(const char* text, int len, int pduType) override
    {
        return snmp_check_comm_string(text, len, pduType);
    }
    void WrongVersion() override { snmp_set_session_errno(SNMP_ERR_BADVERSION); }
    int HandleGet(mini_pdu_s* pdu) override { return snmp_handle_var_requests(pdu); }
    int HandleGetNext(mini_pdu_s* pdu) override { return snmp_handle_getnext_loop(pdu); }
    int HandleSet(mini_pdu_s* pdu) override { return snmp_handle_set(pdu); }
};
}  // namespace

ISnmpRequestGate& snmp_agent_gate()
{
    static CAgentGate s_gate;
    return s_gate;
}

// ------------------------------------------------------------------ time

uint32_t snmp_uptime_between(const timespec& start, const timespec& now)
{
    // The subtraction is done per field, with a borrow when the nanoseconds go negative. From 10.9
    // s to 12.1 s gives sec 2 and nsec -800000000, which becomes sec 1 and nsec 200000000, so 100
    // + 20 = 120 hundredths. The cast to 32 bits wraps after about 497 days.
    int64_t sec = static_cast<int64_t>(now.tv_sec) - start.tv_sec;
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) - start.tv_nsec;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(sec) * 100u + static_cast<uint64_t>(nsec / 10000000));
}

uint32_t snmp_get_agent_uptime()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return snmp_uptime_between(snmp_starttime, now);
}

// ------------------------------------------------------------- transport

int snmp_udp_open(const char* addrText, int kind, mini_transport* t, uint16_t port, const char* bindAddr)
{
    // Returns 0 on success and 1 on failure. t->sock is set only after bind succeeds, so a failed
    // call leaves -1 there and no descriptor open.
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    memset(&t->to, 0, sizeof t->to);
    t->sock = -1;
    if (kind == UDP_KIND_AGENT) {
        // May block until the interface has an address. The lookup is needed even though the
        // socket binds to bindAddr, because traps use interface_ip later.
        if (snmp_get_myaddr(&interface_ip) != 0)
            return 1;
        if (bindAddr == nullptr || inet_pton(AF_INET, bindAddr, &local.sin_addr) != 1)
            return 1;
        local.sin_port = htons(port);
    } else if (kind == UDP_KIND_TRAP) {
        in_addr dest;
        if (addrText == nullptr || !ParseDestination(addrText, &dest))
            return 1;
        t->to.sin_family = AF_INET;
        t->to.sin_addr = dest;
        t->to.sin_port = htons(SNMP_TRAP_PORT);
        // The local port stays 0, so the system picks a free one; binding to interface_ip fixes
        // the source address that receivers see.
        local.sin_addr = interface_ip;
    } else if (kind == UDP_KIND_CLIENT) {
        local.sin_addr = interface_ip;
    } else {
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return 1;
    }
    t->sock = fd;
    return 0;
}

int snmp_init_agent_with_port_and_ip(snmp_hw_func_t hw, const char* ro, const char* rw, uint16_t port,
                                     const char* bindAddr)
{
    // A null community selects the built-in default. Either failure path sets AGENT_FAIL and
    // leaves s_AgentInitd as it was.
    if (snmp_init_comm_strings(ro != nullptr ? ro : NETMIBD_RO_COMMUNITY, SNMP_COMM_MAX,
                               rw != nullptr ? rw : NETMIBD_RW_COMMUNITY, SNMP_COMM_MAX) != 0) {
        agentTcb.state = AGENT_FAIL;
        return -1;
    }
    snmp_set_hardware_func(hw);
    clock_gettime(CLOCK_MONOTONIC, &snmp_starttime);
    snmp_remove_all_trap_sess();
    memset(&AgentSession, 0, sizeof AgentSession);
    // The memset above has just set the descriptor to 0, which is a valid number; -1 keeps a
    // shutdown after a failed start from closing it.
    AgentSession.transport.sock = -1;
    AgentSession.version = 0;
    if (snmp_udp_open(nullptr, UDP_KIND_AGENT, &AgentSession.transport, port, bindAddr) != 0) {
        agentTcb.state = AGENT_FAIL;
        return -1;
    }
    s_AgentInitd = true;
    return 0;
}

int snmp_init_agent(snmp_hw_func_t hw, const char* ro, const char* rw)
{
    return snmp_init_agent_with_port_and_ip(hw, ro, rw, SNMP_AGENT_PORT, "0.0.0.0");
}

// Handles one datagram, blocking until it arrives. Returns 0 both when an answer was sent and when
// the message layer dropped the request without one, and -1 when not initialised or when receiving
// or sending fails.
int snmp_service()
{
    if (!s_AgentInitd)
        return -1;
    // Main thread only.
    static uint8_t in[SNMP_MAX_MSG];
    static uint8_t out[SNMP_MAX_MSG];
    sockaddr_in from;
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do {
        n = recvfrom(AgentSession.transport.sock, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    size_t outLen = 0;
    if (!snmp_process_incoming(snmp_agent_gate(), in, static_cast<size_t>(n), &from, out, sizeof out, &outLen))
        return 0;
    if (sendto(AgentSession.transport.sock, out, outLen, 0, reinterpret_cast<sockaddr*>(&from), fromLen) < 0)
        return -1;
    return 0;
}

// Resetting the descriptor to -1 makes a second call do nothing further. Clearing s_AgentInitd
// makes snmp_service and snmp_add_trap_sess return -1 until the next initialisation.
void snmp_agent_shutdown()
{
    snmp_remove_all_trap_sess();
    if (AgentSession.transport.sock >= 0)
        close(AgentSession.transport.sock);
    AgentSession.transport.sock = -1;
    s_AgentInitd = false;
}

// ----------------------------------------------------- trap destinations

int snmp_add_trap_sess(const char* text, int version)
{
    // Expects "address:community", split at the first colon, so the community may itself contain
    // colons. Returns -1 before initialisation and 1 for bad text, a full table or a socket that
    // cannot be opened.
    if (!s_AgentInitd)
        return -1;
    if (text == nullptr)
        return 1;
    const char* colon = strchr(text, ':');
    if (colon == nullptr)
        return 1;
    char addr[IPC_TRAP_ADDR_LEN + 1];
    size_t alen = static_cast<size_t>(colon - text);
    size_t clen = strlen(colon + 1);
    // addr needs one octet for its terminating zero, so an address part of exactly sizeof addr
    // characters is already too long.
    if (alen >= sizeof addr || clen > SNMP_COMM_MAX)
        return 1;
    memcpy(addr, text, alen);
    addr[alen] = '\0';

    pthread_mutex_lock(&s_TrapLock);
    int rc = 1;
    if (numSinks < SNMP_MAX_TRAPSINKS) {
        session& s = trapsinks[numSinks];
        ClearSession(&s);
        if (snmp_udp_open(addr, UDP_KIND_TRAP, &s.transport, 0, nullptr) == 0) {
            memcpy(s.community, colon + 1, clen);
            s.community[clen] = '\0';
            s.community_len = static_cast<int32_t>(clen);
            s.version = version;
            // The entry counts only once it is complete. If opening failed, numSinks is unchanged
            // and the next call reuses the same entry.
            ++numSinks;
            rc = 0;
        }
    }
    pthread_mutex_unlock(&s_TrapLock);
    return rc;
}

int snmp_add_v1_trap_sess(const char* address)
{
    char text[IPC_TRAP_ADDR_LEN + 1 + SNMP_COMM_MAX + 1];
    if (address == nullptr || strlen(address) > IPC_TRAP_ADDR_LEN)
        return 1;
    snprintf(text, sizeof text, "%s:%s", address, NETMIBD_TRAP_COMMUNITY);
    return snmp_add_trap_sess(text, 0);
}

void snmp_remove_all_trap_sess()
{
    pthread_mutex_lock(&s_TrapLock);
    for (unsigned i = 0; i < numSinks; ++i)
        CloseSession(&trapsinks[i]);
    numSinks = 0;
    pthread_mutex_unlock(&s_TrapLock);
}

// Removes the first entry with this address and returns 1 if there is none. Adding does not look
// for duplicates, so an address added twice needs two calls.
int snmp_remove_trap_sess(const char* address)
{
    in_addr a;
    if (address == nullptr || inet_pton(AF_INET, address, &a) != 1)
        return 1;
    pthread_mutex_lock(&s_TrapLock);
    int rc = 1;
    for (unsigned i = 0; i < numSinks; ++i) {
        if (trapsinks[i].transport.to.sin_addr.s_addr != a.s_addr)
            continue;
        CloseSession(&trapsinks[i]);
        // Closes the gap so that entries in use stay contiguous from 0. Copying an entry hands its
        // descriptor to the lower one: with three entries and the first removed, 1 moves to 0, 2
        // moves to 1 and numSinks becomes 2.
        for (unsigned k = i + 1; k < numSinks; ++k)
            trapsinks[k - 1] = trapsinks[k];
        --numSinks;
        // Cleared, not closed: after the shift, this entry's descriptor number belongs to the one
        // below it.
        ClearSession(&trapsinks[numSinks]);
        rc = 0;
        break;
    }
    pthread_mutex_unlock(&s_TrapLock);
    return rc;
}

unsigned snmp_num_trap_sess()
{
    pthread_mutex_lock(&s_TrapLock);
    unsigned n = numSinks;
    pthread_mutex_unlock(&s_TrapLock);
    return n;
}

// ----------------------------------------------------------------- traps

namespace {

// snmp_mini_trap_send: one Trap-PDU per destination, each with its own
// community.
void snmp_mini_trap_send(mini_pdu_s* pdu)
{
    static uint8_t out[SNMP_MAX_MSG];  // receiving thread only
    // Held across all the sends, so that no other thread can close a socket or shift the table in
    // the middle of the loop.
    pthread_mutex_lock(&s_TrapLock);
    for (unsigned i = 0; i < numSinks; ++i) {
        const session& s = trapsinks[i];
        // The same PDU is reused for every destination; only the version and community differ, so
        // these are overwritten before each encoding.
        pdu->version = s.version;
        memcpy(pdu->community, s.community, sizeof pdu->community);
        pdu->community_len = s.community_len;
        size_t len = 0;
        if (!snmp_parse_outgoing(pdu, out, sizeof out, &len)) {
            printf("Error generating trap packet %d\n", static_cast<int>(i));
            continue;
        }
        sendto(s.transport.sock, out, len, 0, reinterpret_cast<const sockaddr*>(&s.transport.to),
               sizeof s.transport.to);
    }
    pthread_mutex_unlock(&s_TrapLock);
    fflush(stdout);
}

int snmp_send_enterprise_trap_vars(int specific, const uint32_t* oid, unsigned oidLen)
{
    static mini_pdu_s pdu;  // receiving thread only
    memset(&pdu, 0, sizeof pdu);
    // oidLen counts arcs, not octets, and bounds the copy into pdu.enterprise.
    if (oidLen > MAX_OID_LEN)
        return 1;
    pdu.command = SNMP_MSG_TRAP;
    memcpy(pdu.enterprise, oid, oidLen * sizeof(uint32_t));
    pdu.enterprise_length = oidLen;
    // Copied octet by octet because interface_ip is already in network byte order, the order an
    // IpAddress has in the message.
    memcpy(pdu.agent_addr, &interface_ip.s_addr, 4);
    pdu.trap_type = 6;  // enterpriseSpecific
    pdu.specific_type = specific;
    pdu.time = snmp_get_agent_uptime();
    pdu.numVariables = 0;
    snmp_mini_trap_send(&pdu);
    return 0;
}

}  // namespace

int snmp_send_trap(const trapDef_s* def, const uint32_t* oid, unsigned oidLen)
{
    if (def->fltCat != 1) {
        printf("*** %s: error, invalid fault cat %d\n", "snmp_send_trap", def->fltCat);
        return 1;
    }
    return snmp_send_enterprise_trap_vars(def->specific, oid, oidLen);
}

int snmpFcTrap(const uint32_t* oid, unsigned oidLen, int trap, int specific)
{
    trapDef_s def = {1, trap, specific};
    return snmp_send_trap(&def, oid, oidLen);
}

// ------------------------------------------------------ subagent records

void CAgentSubagentHandler::OnCommStrings(const char* ro, const char* rw)
{
    snmp_set_readonly_string(ro);
    snmp_set_readwrite_string(rw);
}

// Each valid request replaces the whole destination table, and its entries stay until the next
// one. All checks come before the table is cleared, so a refused request leaves the earlier
// destinations in place.
void CAgentSubagentHandler::OnTrap(const SNMPSendTrapReqToAgent_t& req)
{
    if (req.numIPAddr == 0) {
        printf("Error: received bad trap request from subagent - No trap destinations specified\n");
        fflush(stdout);
        return;
    }
    if (req.numIPAddr > IPC_MAX_TRAP_ADDRS) {
        printf("Error: received bad trap request from subagent - Too many trap destinations\n");
        fflush(stdout);
        return;
    }
    // The enterprise must be an OID the codec can write.
    if (req.OIDLen < 2 || req.OIDLen > IPC_MAX_OID || req.OID[0] > 2 || (req.OID[0] < 2 && req.OID[1] >= 40)) {
        printf("Error: received bad trap request from subagent - Bad enterprise OID\n");
        fflush(stdout);
        return;
    }
    snmp_remove_all_trap_sess();
    for (unsigned i = 0; i < req.numIPAddr; ++i) {
        char addr[IPC_TRAP_ADDR_LEN + 1];
        // The list entry may fill its field with no terminating zero, so a copy with one is made.
        // An address that cannot be used is reported and skipped, and the trap still goes to the
        // others.
        memcpy(addr, req.ipAddrList[i], IPC_TRAP_ADDR_LEN);
        addr[IPC_TRAP_ADDR_LEN] = '\0';
        if (snmp_add_v1_trap_sess(addr) != 0)
            printf("Warning: unable to send trap to address %s\n", addr);
    }
    snmpFcTrap(req.OID, req.OIDLen, static_cast<int>(req.trap), req.specific);
}

bool CAgentSubagentHandler::OnAddBase(const SNMPAddBaseObjectsReqToAgent_t& req)
{
    // The count is checked against the array's capacity before the registry walks the array.
    if (req.numBaseObjects == 0 || req.numBaseObjects > IPC_MAX_BASE_OBJECTS)
        return false;
    return snmp_add_baseobjects(req.baseObjects, req.numBaseObjects) == 0;
}

bool CAgentSubagentHandler::OnAddColumn(const SNMPColumn_t& column)
{
    bool ok = snmp_add_column(&column) == 0;
    fflush(stdout);
    return ok;
}

// ---------------------------------------------------------- the program

agentState_e snmp_agent_state()
{
    return agentTcb.state;
}

// Order matters: the UDP session comes first because trap requests arriving over the subagent link
// need it and interface_ip. On success the state is still AGENT_INIT; agentMain makes it
// AGENT_READY.
int agentInit(snmp_hw_func_t hw, const char* ro, const char* rw)
{
    int rc = snmp_init_agent(hw, ro, rw);
    if (rc != 0)
        return rc;
    rc = snmp_init_ipc_srv();
    if (rc != 0) {
        agentTcb.state = AGENT_FAIL;
        return rc;
    }
    agentTcb.state = AGENT_INIT;
    rc = snmp_ipc_main(&s_Handler);
    if (rc != 0) {
        agentTcb.state = AGENT_FAIL;
        return rc;
    }
    return 0;
}

// Does not return. agentInit must have succeeded first, since snmp_service does not block without
// an initialised session.
void agentMain()
{
    agentTcb.state = AGENT_READY;
    for (;;)
        snmp_service();
}
