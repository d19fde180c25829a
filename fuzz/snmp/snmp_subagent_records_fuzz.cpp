// A byte stream from the subagent, framed as the receiving thread frames it,
// through the link's record handling and the agent's handlers: community
// answers, registrations into the real registry, and trap requests. The agent
// is never initialised here, so a trap request opens no socket and sends
// nothing; its enterprise OID still goes through the trap encoder.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "snmp/agent/snmp_agent.h"
#include "snmp/agent/snmp_pdu.h"
#include "snmp/agent/snmp_registry.h"
#include "snmp/comm/snmp_ipc.h"

namespace {

class CFuzzHandler : public CAgentSubagentHandler {
public:
    void OnTrap(const SNMPSendTrapReqToAgent_t& req) override
    {
        CAgentSubagentHandler::OnTrap(req);
        static mini_pdu_s pdu;
        memset(&pdu, 0, sizeof pdu);
        pdu.command = SNMP_MSG_TRAP;
        unsigned n = req.OIDLen < IPC_MAX_OID ? req.OIDLen : IPC_MAX_OID;
        memcpy(pdu.enterprise, req.OID, n * sizeof(uint32_t));
        pdu.enterprise_length = n;
        pdu.specific_type = req.specific;
        pdu.trap_type = 6;
        static uint8_t out[SNMP_MAX_MSG];
        size_t len;
        snmp_parse_outgoing(&pdu, out, sizeof out, &len);
    }
};

CFuzzHandler s_Handler;
CSubagentLink s_Link;

void NoExit(void*) {}

int FakeGet(int, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    if (instance % 3 == 1)
        return 7;  // unreadable: GetNext steps over it
    if (maxLen < 4)
        return -2;
    memset(buf, 1, 4);
    *len = 4;
    return 0;
}

int FakeSet(int, unsigned, const void*, unsigned)
{
    return 0;
}

bool Less(const mini_variable_list& a, const uint32_t* b, unsigned blen)
{
    unsigned n = a.name_length < blen ? a.name_length : blen;
    for (unsigned i = 0; i < n; ++i) {
        if (a.name[i] != b[i])
            return a.name[i] < b[i];
    }
    return a.name_length < blen;
}

// Whatever was registered, a walk from the start only moves forward.
void CheckWalk()
{
    static mini_pdu_s pdu;
    static uint32_t prev[MAX_OID_LEN];
    memset(&pdu, 0, sizeof pdu);
    pdu.numVariables = 1;
    pdu.variables[0].name_length = 2;  // 0.0
    unsigned prevLen = 2;
    memset(prev, 0, sizeof prev);
    for (int step = 0; step < 64; ++step) {
        if (snmp_handle_getnext_loop(&pdu) != 0)
            return;
        if (!Less(pdu.variables[0], prev, prevLen) && !(pdu.variables[0].name_length == prevLen &&
                                                       memcmp(pdu.variables[0].name, prev, prevLen * 4) == 0)) {
            memcpy(prev, pdu.variables[0].name, pdu.variables[0].name_length * 4);
            prevLen = pdu.variables[0].name_length;
            continue;
        }
        __builtin_trap();  // the walk went back or stood still
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    s_Link.SetHandler(&s_Handler);
    s_Link.SetLinkLostHook(NoExit, nullptr);
    snmp_set_hardware_func(hardware_func);
    snmp_set_var_backend(FakeGet, FakeSet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    snmp_ui_init();
    static uint8_t rec[IPC_MAX_RECORD];
    size_t pos = 0;
    while (size - pos >= 4) {
        unsigned n = IpcSizeFromSubagent(data[pos]);
        if (n == 0)
            break;  // framing lost: the link would end here
        // The header's second byte decides whether an answer is awaited.
        s_Link.ExpectAnswer((data[pos + 1] & 1) ? data[pos] : -1);
        // Records may be cut short by the input: pad with zeros.
        memset(rec, 0, n);
        size_t take = size - pos < n ? size - pos : n;
        memcpy(rec, data + pos, take);
        pos += take;
        if (!s_Link.HandleRecord(rec, n))
            break;  // protocol error: the link would end here
    }
    CheckWalk();
    return 0;
}
