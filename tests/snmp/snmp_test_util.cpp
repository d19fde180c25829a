/*
 * Lets tests drive the SNMP agent without a socket or a real subagent. ResetAgent installs the
 * fake's Get and Set functions as the variable backend; BuildRequest encodes a request, Process
 * hands it to the agent, and Decode takes the reply apart. The backend functions find their table
 * and call log through g_fake, so a test must call ResetAgent before its first request and keep
 * that fake alive while requests run. The binding helpers produce values as raw content octets,
 * which BuildRequest writes out unchanged.
 */
#include "tests/snmp/snmp_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp/comm/snmp_ipc_msgs.h"

namespace snmp_test {

// Not owned. It is global because the backend functions have no parameter through which a test
// could pass its own fake.
SFakeSubagent* g_fake = nullptr;

std::string Hex(const std::string& bytes)
{
    std::string out;
    // Room for two digits, the space and the terminator; the space after the last octet is removed
    // at the end.
    char t[4];
    for (unsigned char c : bytes) {
        snprintf(t, sizeof t, "%02X ", c);
        out += t;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string Bytes(const char* hex)
{
    std::string out;
    const char* p = hex;
    while (*p != '\0') {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Takes two characters at a time, so the digits of an octet must stand together: "0A FF"
        // works, a single digit does not.
        char b[3] = {p[0], p[1], 0};
        out.push_back(static_cast<char>(strtoul(b, nullptr, 16)));
        p += 2;
    }
    return out;
}

void SFakeSubagent::Int(int object, uint32_t instance, int32_t v)
{
    uint8_t b[4];
    // A negative value is stored as its two's complement bits, so -1 becomes four octets of FF.
    IpcPut32(b, static_cast<uint32_t>(v));
    table[{object, instance}].value.assign(reinterpret_cast<char*>(b), 4);
}

namespace {

int FakeGet(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    // Logged before the lookup, so calls that fail are seen by the test too.
    g_fake->calls.push_back("GET " + std::to_string(object) + " " + std::to_string(instance));
    auto it = g_fake->table.find({object, instance});
    if (it == g_fake->table.end())
        return -1;
    // A scripted error wins over a stored value. The length is set only when the read succeeds.
    if (it->second.error != 0)
        return it->second.error;
    if (it->second.value.size() > maxLen)
        return -2;
    memcpy(buf, it->second.value.data(), it->second.value.size());
    *len = static_cast<unsigned>(it->second.value.size());
    return 0;
}

int FakeSet(int object, unsigned instance, const void* buf, unsigned len)
{
    std::string v(static_cast<const char*>(buf), len);
    g_fake->calls.push_back("SET " + std::to_string(object) + " " + std::to_string(instance) + " " + v);
    // The lookup creates a missing entry, so a Set to an object the test never mentioned succeeds
    // and can be read back. A scripted error leaves the old value in place.
    auto& e = g_fake->table[{object, instance}];
    if (e.error != 0)
        return e.error;
    e.value = v;
    return 0;
}

}  // namespace

void ResetAgent(SFakeSubagent* fake)
{
    g_fake = fake;
    snmp_ui_init();
    snmp_init_comm_strings("ro", 15, "rw", 15);
    snmp_set_hardware_func(hardware_func);
    snmp_set_var_backend(FakeGet, FakeSet);
}

std::vector<uint32_t> Oid(const char* dotted)
{
    std::vector<uint32_t> arcs;
    const char* p = dotted;
    if (*p == '.')
        ++p;
    while (*p != '\0') {
        char* end;
        arcs.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
        // Steps over one dot, or stops at the end. The text may hold only digits and dots, because
        // strtoul would not move past anything else.
        p = *end == '.' ? end + 1 : end;
    }
    return arcs;
}

std::string OidText(const std::vector<uint32_t>& arcs)
{
    std::string s;
    for (uint32_t a : arcs)
        s += "." + std::to_string(a);
    return s;
}

SBinding NullBinding(const char* oid)
{
    return {Oid(oid), ASN_NULL, ""};
}

SBinding StrBinding(const char* oid, const std::string& v)
{
    return {Oid(oid), ASN_OCTET_STR, v};
}

SBinding IntBinding(const char* oid, int32_t v)
{
    // Encoding with the agent's own writer gives the integer's content in wire form: 2 is written
    // as 02 01 02, and only the last octet is kept.
    uint8_t buf[16];
    CBerWriter w(buf, sizeof buf);
    w.WriteInt(ASN_INTEGER, v);
    // Content only: skip tag and one-octet length.
    return {Oid(oid), ASN_INTEGER, std::string(reinterpret_cast<char*>(buf) + 2, w.Length() - 2)};
}

std::string BuildRequest(int version, const std::string& community, uint8_t pduType, int32_t reqid,
                         const std::vector<SBinding>& bindings)
{
    // Larger than any UDP datagram, so oversized requests can be built as well. The result is
    // copied out, so the next call may reuse the buffer.
    static uint8_t buf[70000];
    CBerWriter w(buf, sizeof buf);
    size_t msg = w.BeginSequence(ASN_SEQUENCE);
    w.WriteInt(ASN_INTEGER, version);
    w.WriteOctets(ASN_OCTET_STR, reinterpret_cast<const uint8_t*>(community.data()), community.size());
    size_t pdu = w.BeginSequence(pduType);
    w.WriteInt(ASN_INTEGER, reqid);
    // Error status and error index, which are 0 in a request.
    w.WriteInt(ASN_INTEGER, 0);
    w.WriteInt(ASN_INTEGER, 0);
    size_t list = w.BeginSequence(ASN_SEQUENCE);
    for (const SBinding& b : bindings) {
        size_t vb = w.BeginSequence(ASN_SEQUENCE);
        w.WriteOid(b.name.data(), static_cast<unsigned>(b.name.size()));
        // The value goes out under the binding's own tag without a check that the two match, so a
        // test can send malformed values.
        w.WriteOctets(b.type, reinterpret_cast<const uint8_t*>(b.value.data()), b.value.size());
        w.EndSequence(vb);
    }
    w.EndSequence(list);
    w.EndSequence(pdu);
    w.EndSequence(msg);
    return std::string(reinterpret_cast<char*>(buf), w.Length());
}

bool Process(const std::string& request, std::string* pResponse)
{
    uint8_t out[SNMP_MAX_MSG];
    size_t len = 0;
    sockaddr_in from{};
    if (!snmp_process_incoming(snmp_agent_gate(), reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                               &from, out, sizeof out, &len))
        return false;
    pResponse->assign(reinterpret_cast<char*>(out), len);
    return true;
}

// Bindings are appended and fields are filled as they are read, so pass a fresh SResponse; after
// false it may be partly filled.
bool Decode(const std::string& response, SResponse* p)
{
    CBerReader dgram(reinterpret_cast<const uint8_t*>(response.data()), response.size());
    CBerReader msg(nullptr, 0), pdu(nullptr, 0), list(nullptr, 0);
    uint8_t comm[64];
    size_t clen;
    if (!dgram.ReadConstructed(ASN_SEQUENCE, &msg) || !msg.ReadInt(&p->version) ||
        !msg.ReadOctets(comm, sizeof comm, &clen))
        return false;
    p->community.assign(reinterpret_cast<char*>(comm), clen);
    uint8_t tag;
    const uint8_t* c;
    size_t n;
    // Read as a plain element rather than an expected type, so the test can check which PDU type
    // came back.
    if (!msg.ReadElement(&tag, &c, &n))
        return false;
    p->pduType = tag;
    pdu = CBerReader(c, n);
    if (!pdu.ReadInt(&p->reqid) || !pdu.ReadInt(&p->errstat) || !pdu.ReadInt(&p->errindex) ||
        !pdu.ReadConstructed(ASN_SEQUENCE, &list))
        return false;
    while (!list.AtEnd()) {
        CBerReader vb(nullptr, 0);
        uint32_t arcs[MAX_OID_LEN];
        unsigned na;
        if (!list.ReadConstructed(ASN_SEQUENCE, &vb) || !vb.ReadOid(arcs, MAX_OID_LEN, &na) ||
            !vb.ReadElement(&tag, &c, &n))
            return false;
        p->bindings.push_back({std::vector<uint32_t>(arcs, arcs + na), tag, std::string(reinterpret_cast<const char*>(c), n)});
    }
    return true;
}

}  // namespace snmp_test
