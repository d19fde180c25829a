// The agent program's own state: the UDP agent session on port 161, the
// community strings, the trap destinations, the up-time clock and the service
// loop.
//
// Threads:  the main thread runs the service loop and reads the community
//           slots; the subagent link's receiving thread writes the community
//           slots (at start-up) and the trap destinations (trap requests), and
//           sends the traps.
// Locking:  s_CommLock guards the community slots, s_TrapLock the trap
//           destinations; neither is held across a call into the subagent.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "snmp/agent/snmp_pdu.h"
#include "snmp/agent/snmp_registry.h"
#include "snmp/comm/snmp_ipc.h"

#ifndef NETMIBD_RO_COMMUNITY
#define NETMIBD_RO_COMMUNITY "wexoma"
#endif
#ifndef NETMIBD_RW_COMMUNITY
#define NETMIBD_RW_COMMUNITY "dunvelt"
#endif
#ifndef NETMIBD_TRAP_COMMUNITY
#define NETMIBD_TRAP_COMMUNITY "tarnik"
#endif

const uint16_t SNMP_AGENT_PORT = 161;
const uint16_t SNMP_TRAP_PORT = 162;
const unsigned SNMP_MAX_TRAPSINKS = 10;
const int SNMP_ERR_BADVERSION = -14;

struct mini_transport {
    int sock;
    sockaddr_in to;
};

struct session {
    mini_transport transport;
    int32_t version;  // 0 SNMPv1
    int32_t snmp_errno;
    char community[SNMP_COMM_MAX + 1];
    int32_t community_len;
};

enum agentState_e { AGENT_INIT = 0, AGENT_FAIL = 1, AGENT_READY = 2, AGENT_WAIT_PRIM_RSP = 3 };
struct agentTcb_s {
    agentState_e state;
};

struct trapDef_s {
    int fltCat;  // 1: the card's own faults
    int fltNm;
    int specific;
};

// Endpoint kinds of snmp_udp_open.
const int UDP_KIND_AGENT = 1;
const int UDP_KIND_TRAP = 2;
const int UDP_KIND_CLIENT = 3;

// The interface whose address goes into traps ("eth0" on the card).
void snmp_set_interface(const char* name);
int snmp_get_myaddr(in_addr* pAddr);

// Communities: slot 0 read-write, slot 1 read-only.
int snmp_set_readonly_string(const char* text);
int snmp_set_readwrite_string(const char* text);
int snmp_init_comm_strings(const char* ro, unsigned roMax, const char* rw, unsigned rwMax);
bool snmp_check_comm_string(const char* text, int len, int pduType);

void snmp_set_session_errno(int err);
int snmp_get_session_errno();

// The agent's answer to what the message layer asks: the community slots
// above, SNMP_ERR_BADVERSION into the session's errno, the registry's
// handling of the binding.
ISnmpRequestGate& snmp_agent_gate();

// Up-time in hundredths of a second between two monotonic times (wraps).
uint32_t snmp_uptime_between(const timespec& start, const timespec& now);

int snmp_udp_open(const char* addrText, int kind, mini_transport* t, uint16_t port, const char* bindAddr);
int snmp_init_agent_with_port_and_ip(snmp_hw_func_t hw, const char* ro, const char* rw, uint16_t port,
                                     const char* bindAddr);
int snmp_init_agent(snmp_hw_func_t hw, const char* ro, const char* rw);
int snmp_service();
void snmp_agent_shutdown();

// Trap destinations.
int snmp_add_trap_sess(const char* text, int version);
int snmp_add_v1_trap_sess(const char* address);
void snmp_remove_all_trap_sess();
int snmp_remove_trap_sess(const char* address);
unsigned snmp_num_trap_sess();

int snmpFcTrap(const uint32_t* oid, unsigned oidLen, int trap, int specific);
int snmp_send_trap(const trapDef_s* def, const uint32_t* oid, unsigned oidLen);

// Handles what the subagent sends besides answers.
class CAgentSubagentHandler : public ISubagentHandler {
public:
    void OnCommStrings(const char* ro, const char* rw) override;
    void OnTrap(const SNMPSendTrapReqToAgent_t& req) override;
    bool OnAddBase(const SNMPAddBaseObjectsReqToAgent_t& req) override;
    bool OnAddColumn(const SNMPColumn_t& column) override;
};

int agentInit(snmp_hw_func_t hw, const char* ro, const char* rw);
void agentMain();
agentState_e snmp_agent_state();
