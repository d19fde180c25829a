// One SNMPv1 message, decoded or to be encoded, and the processing that turns
// one received datagram into at most one response datagram.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "snmp/agent/snmp_asn1.h"

const uint8_t SNMP_MSG_GET = 0xA0;
const uint8_t SNMP_MSG_GETNEXT = 0xA1;
const uint8_t SNMP_MSG_RESPONSE = 0xA2;
const uint8_t SNMP_MSG_SET = 0xA3;
const uint8_t SNMP_MSG_TRAP = 0xA4;

const int SNMP_ERR_NOERROR = 0;
const int SNMP_ERR_TOOBIG = 1;
const int SNMP_ERR_NOSUCHNAME = 2;
const int SNMP_ERR_BADVALUE = 3;
const int SNMP_ERR_GENERR = 5;

const unsigned SNMP_MAX_MSG = 1024;      // a received datagram and a built message
const unsigned SNMP_VALUE_BUF = 256;
const unsigned SNMP_MAX_VARS = 3;
const unsigned SNMP_COMM_MAX = 15;

// Request handling modes.
const int MODE_GET = 0;
const int MODE_SET = 1;
const int MODE_COMMIT = 2;
const int MODE_UNDO = 3;
const int MODE_SET_AND_COMMIT = 4;
const int MODE_GETNEXT = 5;
const int MODE_SET_BEGIN = 6;
const int MODE_SET_VALIDATE = 7;
const int MODE_SET_END = 8;

// One variable binding. Values live in buf: INTEGER and the unsigned types as
// 4 octets little-endian (the subagent's form), OBJECT IDENTIFIER as 32-bit
// arcs, strings as their octets.
struct mini_variable_list {
    mini_variable_list* next_variable;
    uint32_t name[MAX_OID_LEN];
    unsigned name_length;
    uint8_t type;
    unsigned val_len;
    uint8_t buf[SNMP_VALUE_BUF];
    int column;  // column position that resolved the name, -1 for none
};

struct mini_pdu_s {
    int32_t version;
    int command;
    int32_t reqid;  // echoed as the signed INTEGER it arrived as
    int32_t transid;
    int32_t errstat;
    int32_t errindex;
    uint32_t time;
    int32_t mode;
    uint32_t flags;
    int securityModel;
    int securityLevel;
    sockaddr_in from;
    mini_variable_list variables[SNMP_MAX_VARS];
    uint8_t numVariables;
    char community[SNMP_COMM_MAX + 1];
    int32_t community_len;
    uint32_t enterprise[MAX_OID_LEN];
    unsigned enterprise_length;
    int32_t trap_type;
    int32_t specific_type;
    uint8_t agent_addr[4];
};

// What answering a datagram asks of the agent that received it: whether the
// community may make the request, the report of a wrong version, and the
// handling of the request's binding (results are error-status values). The
// agent's own is snmp_agent_gate(), snmp_agent.h.
class ISnmpRequestGate {
public:
    virtual ~ISnmpRequestGate() {}
    // Whether the community may make a request of this PDU type.
    virtual bool CommunityAllows(const char* text, int len, int pduType) = 0;
    // A message of an SNMP version the agent does not speak was dropped.
    virtual void WrongVersion() = 0;
    virtual int HandleGet(mini_pdu_s* pdu) = 0;
    virtual int HandleGetNext(mini_pdu_s* pdu) = 0;
    virtual int HandleSet(mini_pdu_s* pdu) = 0;
};

// Decodes and answers one datagram. True when a response was built into out
// (at most outCap octets, *pOutLen set); false when the datagram is dropped.
// Main thread only (uses static message storage).
bool snmp_process_incoming(ISnmpRequestGate& gate, const uint8_t* data, size_t len, const sockaddr_in* from,
                           uint8_t* out, size_t outCap, size_t* pOutLen);

// Encodes a GetResponse or Trap message; false when it does not build.
bool snmp_parse_outgoing(const mini_pdu_s* pdu, uint8_t* out, size_t outCap, size_t* pOutLen);

// SNMPv2 result codes to SNMPv1 error-status.
int snmp_map_set_error(int result);
