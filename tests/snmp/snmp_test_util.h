// Shared by the agent's unit tests: hex helpers, a scripted subagent behind
// the variable backend, and a request builder.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "snmp/agent/snmp_agent.h"
#include "snmp/agent/snmp_pdu.h"
#include "snmp/agent/snmp_registry.h"

namespace snmp_test {

std::string Hex(const std::string& bytes);
std::string Bytes(const char* hex);  // spaces allowed

// Values and errors per (object, instance), and every call seen.
struct SFakeSubagent {
    struct SEntry {
        int error = 0;
        std::string value;
    };
    std::map<std::pair<int, uint32_t>, SEntry> table;
    std::vector<std::string> calls;  // "GET 2 4294967295", "SET 2 4294967295 newname"

    void Str(int object, uint32_t instance, const std::string& v) { table[{object, instance}].value = v; }
    void Int(int object, uint32_t instance, int32_t v);
    void Error(int object, uint32_t instance, int err) { table[{object, instance}].error = err; }
};

extern SFakeSubagent* g_fake;

// Fresh registry, communities "ro"/"rw", the hardware function and the fake
// behind fcGetVar/fcSetVar.
void ResetAgent(SFakeSubagent* fake);

struct SBinding {
    std::vector<uint32_t> name;
    uint8_t type;
    std::string value;  // content octets as they go on the wire
};

std::string BuildRequest(int version, const std::string& community, uint8_t pduType, int32_t reqid,
                         const std::vector<SBinding>& bindings);
std::vector<uint32_t> Oid(const char* dotted);
SBinding NullBinding(const char* oid);
SBinding StrBinding(const char* oid, const std::string& v);
SBinding IntBinding(const char* oid, int32_t v);

// A decoded response.
struct SResponse {
    int32_t version = -1;
    std::string community;
    int pduType = 0;
    int32_t reqid = 0;
    int32_t errstat = -1;
    int32_t errindex = -1;
    std::vector<SBinding> bindings;
};

// Runs one datagram through the agent; false when it was dropped.
bool Process(const std::string& request, std::string* pResponse);
bool Decode(const std::string& response, SResponse* p);
std::string OidText(const std::vector<uint32_t>& arcs);

}  // namespace snmp_test
