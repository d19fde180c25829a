// One datagram through decoding, community checks, request handling against
// the built-ins and a registered table, and encoding of the response. The
// subagent is a stand-in whose answers depend on the request, including
// errors and values that do not fit.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "snmp/agent/snmp_agent.h"
#include "snmp/agent/snmp_pdu.h"
#include "snmp/agent/snmp_registry.h"

namespace {

int FakeGet(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    unsigned h = static_cast<unsigned>(object) * 31u + instance;
    switch (h % 7) {
    case 0: return -1;
    case 1: return -2;
    case 2: return 7;
    default: break;
    }
    unsigned n = h % 40;  // sometimes longer than the caller allows
    if (n > maxLen)
        return -2;
    memset(buf, static_cast<int>('a' + h % 26), n);
    if (h % 5 == 0 && maxLen >= 4)
        n = 4;
    *len = n;
    return 0;
}

int FakeSet(int object, unsigned instance, const void*, unsigned len)
{
    return static_cast<int>((static_cast<unsigned>(object) + instance + len) % 4) - 2;
}

void Register()
{
    SNMPBaseObject_t b;
    memset(&b, 0, sizeof b);
    const uint32_t oid[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24, 9};
    memcpy(b.OID, oid, sizeof oid);
    b.OIDLen = 10;
    b.minVal = 1;
    b.maxVal = 5;
    b.numCols = 3;
    snmp_add_baseobjects(&b, 1);
    for (uint32_t col = 1; col <= 3; col += 2) {  // column 2 stays empty
        SNMPColumn_t c;
        memset(&c, 0, sizeof c);
        memcpy(c.OID, oid, sizeof oid);
        c.OID[10] = col;
        c.OIDLen = 11;
        c.varId = 100 + static_cast<int>(col);
        c.dataType = col == 1 ? 2 : 4;
        c.minVal = 0;
        c.maxVal = 20;
        c.objectType = col == 1 ? TABLE_INDEX : STANDARD;
        c.accessType = readWrite;
        snmp_add_column(&c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    snmp_ui_init();
    Register();
    snmp_init_comm_strings("public", 15, "private", 15);
    snmp_set_hardware_func(hardware_func);
    snmp_set_var_backend(FakeGet, FakeSet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > SNMP_MAX_MSG)
        size = SNMP_MAX_MSG;  // what the agent's receive buffer holds
    static uint8_t out[SNMP_MAX_MSG];
    size_t outLen = 0;
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    if (snmp_process_incoming(snmp_agent_gate(), data, size, &from, out, sizeof out, &outLen)) {
        if (outLen > sizeof out)
            __builtin_trap();
        // A response must itself decode as a message.
        CBerReader r(out, outLen);
        CBerReader msg(nullptr, 0);
        if (!r.ReadConstructed(ASN_SEQUENCE, &msg))
            __builtin_trap();
    }
    return 0;
}
