/*
 * Turns a received SNMPv1 datagram into a PDU, has the gate act on it and encodes the answer;
 * traps use the same encoder. snmp_process_incoming checks version and community before decoding
 * the body, handles at most one variable binding and keeps a copy of it for error answers.
 * Messages that are malformed or not permitted are dropped without an answer, while oversized ones
 * get a tooBig answer. Numbers travel between decoder, handlers and encoder in the binding's
 * buffer through IpcPut32 and IpcGet32.
 */
#include "snmp/agent/snmp_pdu.h"

#include <string.h>

#include "snmp/comm/snmp_ipc_msgs.h"

namespace {

int32_t s_TransId;

// DECODE_DROP ends the request without an answer; DECODE_TOOBIG still leads to an answer, with a
// tooBig status.
enum eDecode { DECODE_OK, DECODE_DROP, DECODE_TOOBIG };

// One variable binding of a request.
eDecode DecodeBinding(CBerReader* list, mini_variable_list* var)
{
    CBerReader vb(nullptr, 0);
    if (!list->ReadConstructed(ASN_SEQUENCE, &vb))
        return DECODE_DROP;
    if (!vb.ReadOid(var->name, MAX_OID_LEN, &var->name_length))
        return DECODE_DROP;
    uint8_t tag;
    const uint8_t* c;
    size_t n;
    if (!vb.ReadElement(&tag, &c, &n))
        return DECODE_DROP;
    var->type = tag;
    var->column = -1;
    var->next_variable = nullptr;
    // Only these four value types are accepted in a request; any other drops the whole message,
    // for GET and GETNEXT as well as SET.
    switch (tag) {
    case ASN_INTEGER: {
        int32_t v;
        if (!snmp_asn_decode_int(c, n, &v))
            return DECODE_DROP;
        IpcPut32(var->buf, static_cast<uint32_t>(v));
        var->val_len = 4;
        return DECODE_OK;
    }
    case ASN_OCTET_STR:
        // The value itself is well formed but exceeds the binding's buffer, so the sender is told
        // instead of being left without an answer.
        if (n > SNMP_VALUE_BUF)
            return DECODE_TOOBIG;
        memcpy(var->buf, c, n);
        var->val_len = static_cast<unsigned>(n);
        return DECODE_OK;
    case ASN_NULL:
        if (n != 0)
            return DECODE_DROP;
        var->val_len = 0;
        return DECODE_OK;
    case ASN_TIMETICKS: {
        uint32_t v;
        if (!snmp_asn_decode_unsigned(c, n, &v))
            return DECODE_DROP;
        IpcPut32(var->buf, v);
        var->val_len = 4;
        return DECODE_OK;
    }
    default:
        return DECODE_DROP;
    }
}

// Only for values that passed ValueEncodable.
void EncodeValue(CBerWriter* w, const mini_variable_list& var)
{
    switch (var.type) {
    case ASN_INTEGER:
        w->WriteInt(ASN_INTEGER, static_cast<int32_t>(IpcGet32(var.buf)));
        return;
    case ASN_OCTET_STR:
    case ASN_IPADDRESS:
        w->WriteOctets(var.type, var.buf, var.val_len);
        return;
    case ASN_NULL:
        w->WriteNull(ASN_NULL);
        return;
    case ASN_OBJECT_ID: {
        uint32_t arcs[SNMP_VALUE_BUF / 4];
        // The buffer holds arcs as 32-bit words in host order, four octets each, so a val_len of
        // 28 means 7 arcs. Fewer than two arcs make WriteOid fail, and with it the whole message.
        memcpy(arcs, var.buf, var.val_len);
        w->WriteOid(arcs, var.val_len / 4);
        return;
    }
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        w->WriteUnsigned(var.type, IpcGet32(var.buf));
        return;
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
        // The exception types carry no content: the tag alone is the value.
        w->WriteNull(var.type);
        return;
    default:
        break;
    }
}

// Guards EncodeValue, which has no way to report a type it does not know and would leave a binding
// with a name but no value. The four-octet rule matches what IpcGet32 reads.
bool ValueEncodable(const mini_variable_list& var)
{
    switch (var.type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER: return var.val_len == 4;
    case ASN_OCTET_STR:
    case ASN_IPADDRESS:
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW: return true;
    case ASN_OBJECT_ID: return var.val_len % 4 == 0;
    default: return false;
    }
}

}  // namespace

// SNMPv1 defines error statuses 0 to 5 only, so the finer codes 6 to 18 of later versions are
// folded into noSuchName, badValue or genErr: 8 becomes badValue, 13 genErr. Other results pass
// unchanged.
int snmp_map_set_error(int result)
{
    switch (result) {
    case 6: case 11: case 16: case 17: case 18: return SNMP_ERR_NOSUCHNAME;
    case 7: case 8: case 9: case 10: case 12: return SNMP_ERR_BADVALUE;
    case 13: case 14: case 15: return SNMP_ERR_GENERR;
    default: return result;
    }
}

bool snmp_parse_outgoing(const mini_pdu_s* pdu, uint8_t* out, size_t outCap, size_t* pOutLen)
{
    if (pdu->numVariables > SNMP_MAX_VARS)
        return false;
    // All values are checked before the first octet is written.
    for (unsigned i = 0; i < pdu->numVariables; ++i) {
        if (!ValueEncodable(pdu->variables[i]))
            return false;
    }
    CBerWriter w(out, outCap);
    size_t msg = w.BeginSequence(ASN_SEQUENCE);
    w.WriteInt(ASN_INTEGER, pdu->version);
    w.WriteOctets(ASN_OCTET_STR, reinterpret_cast<const uint8_t*>(pdu->community),
                  static_cast<size_t>(pdu->community_len));
    size_t body = w.BeginSequence(static_cast<uint8_t>(pdu->command));
    if (pdu->command == SNMP_MSG_TRAP) {
        // This PDU layout, with enterprise, agent address and time, exists only in version 1, so
        // another version is refused.
        if (pdu->version != 0)
            return false;
        w.WriteOid(pdu->enterprise, pdu->enterprise_length);
        w.WriteOctets(ASN_IPADDRESS, pdu->agent_addr, 4);
        w.WriteInt(ASN_INTEGER, pdu->trap_type);
        w.WriteInt(ASN_INTEGER, pdu->specific_type);
        w.WriteUnsigned(ASN_TIMETICKS, pdu->time);
    } else {
        w.WriteInt(ASN_INTEGER, pdu->reqid);
        // -1 stands for a field that was not set and goes out as 0.
        w.WriteInt(ASN_INTEGER, pdu->errstat == -1 ? 0 : pdu->errstat);
        w.WriteInt(ASN_INTEGER, pdu->errindex == -1 ? 0 : pdu->errindex);
    }
    size_t list = w.BeginSequence(ASN_SEQUENCE);
    for (unsigned i = 0; i < pdu->numVariables; ++i) {
        const mini_variable_list& var = pdu->variables[i];
        size_t vb = w.BeginSequence(ASN_SEQUENCE);
        w.WriteOid(var.name, var.name_length);
        EncodeValue(&w, var);
        w.EndSequence(vb);
    }
    // Closed from the inside out, since each enclosing length includes the sequences within it.
    // *pOutLen is set only when no write failed.
    w.EndSequence(list);
    w.EndSequence(body);
    w.EndSequence(msg);
    if (!w.Ok())
        return false;
    *pOutLen = w.Length();
    return true;
}

// Returns false when no answer is to be sent, and true with *pOutLen set otherwise. Both static
// buffers are reused by the next call, so handlers must not keep pointers into the PDU.
bool snmp_process_incoming(ISnmpRequestGate& gate, const uint8_t* data, size_t len, const sockaddr_in* from,
                           uint8_t* out, size_t outCap,
                           size_t* pOutLen)
{
    // Main thread only: kept out of the stack and allocated once.
    static mini_pdu_s pdu;
    static mini_variable_list original;

    ++s_TransId;
    memset(&pdu, 0, sizeof pdu);
    pdu.transid = s_TransId;
    pdu.securityLevel = 1;
    if (from != nullptr)
        pdu.from = *from;

    CBerReader dgram(data, len);
    CBerReader msg(nullptr, 0);
    if (!dgram.ReadConstructed(ASN_SEQUENCE, &msg) || !msg.ReadInt(&pdu.version))
        return false;
    size_t clen = 0;
    // One octet less than the community field is offered, which leaves room for the zero written
    // below even at full length.
    if (!msg.ReadOctets(reinterpret_cast<uint8_t*>(pdu.community), SNMP_COMM_MAX, &clen))
        return false;
    pdu.community[clen] = '\0';
    pdu.community_len = static_cast<int32_t>(clen);
    if (pdu.version != 0) {
        gate.WrongVersion();
        return false;
    }

    uint8_t tag;
    const uint8_t* c;
    size_t n;
    if (!msg.ReadElement(&tag, &c, &n))
        return false;
    pdu.command = tag;
    // The tag takes part in the decision, as a community may be good for reading but not for SET.
    // The bindings have not been looked at yet.
    if (!gate.CommunityAllows(pdu.community, pdu.community_len, tag))
        return false;
    // Only requests go on: an answer arriving here is never answered in turn.
    if (tag != SNMP_MSG_GET && tag != SNMP_MSG_GETNEXT && tag != SNMP_MSG_SET)
        return false;

    CBerReader body(c, n);
    if (!body.ReadInt(&pdu.reqid) || !body.ReadInt(&pdu.errstat) || !body.ReadInt(&pdu.errindex))
        return false;
    CBerReader list(nullptr, 0);
    if (!body.ReadConstructed(ASN_SEQUENCE, &list))
        return false;

    bool tooBig = false;
    if (!list.AtEnd()) {
        eDecode d = DecodeBinding(&list, &pdu.variables[0]);
        if (d == DECODE_DROP)
            return false;
        // A second binding is treated like an oversized value. The count then drops to 0, so the
        // tooBig answer has an empty list. A request whose list is empty from the start is
        // answered with no error.
        tooBig = d == DECODE_TOOBIG || !list.AtEnd();
        pdu.numVariables = tooBig ? 0 : 1;
    }

    int result = SNMP_ERR_NOERROR;
    pdu.errstat = 0;
    pdu.errindex = 0;
    if (tooBig) {
        result = SNMP_ERR_TOOBIG;
    } else if (pdu.numVariables == 1) {
        // Saved before the handlers run, because they work on the PDU's own binding and may
        // overwrite it.
        original = pdu.variables[0];
        mini_variable_list& var = pdu.variables[0];
        if (tag != SNMP_MSG_SET) {
            // Any value sent along with a read request is discarded, so that a type still ASN_NULL
            // after HandleGet shows that no value was filled in.
            var.type = ASN_NULL;
            var.val_len = 0;
        }
        if (tag == SNMP_MSG_GET) {
            pdu.mode = MODE_GET;
            result = gate.HandleGet(&pdu);
            if (var.type == ASN_NULL)
                var.type = SNMP_NOSUCHINSTANCE;
        } else if (tag == SNMP_MSG_GETNEXT) {
            result = gate.HandleGetNext(&pdu);
        } else {
            result = snmp_map_set_error(gate.HandleSet(&pdu));
        }
        // SNMPv1 has no exception values, so a read that ended in one is turned into noSuchName
        // for binding 1. A GET that left the type at ASN_NULL also arrives here, as
        // SNMP_NOSUCHINSTANCE.
        if (tag != SNMP_MSG_SET && result != SNMP_ERR_NOSUCHNAME && var.type >= SNMP_NOSUCHOBJECT &&
            var.type <= SNMP_ENDOFMIBVIEW) {
            result = SNMP_ERR_NOSUCHNAME;
            pdu.errindex = 1;
        }
        if (result != SNMP_ERR_NOERROR) {
            // An error answer carries the binding as it arrived.
            pdu.variables[0] = original;
        }
    }

    pdu.command = SNMP_MSG_RESPONSE;
    pdu.errstat = result;
    // Keeps status and index consistent: tooBig and success carry index 0, and another error for
    // which no index was set points to binding 1, the only one there can be.
    if (result == SNMP_ERR_TOOBIG)
        pdu.errindex = 0;
    else if (result != SNMP_ERR_NOERROR && pdu.errindex == 0)
        pdu.errindex = 1;
    else if (result == SNMP_ERR_NOERROR)
        pdu.errindex = 0;
    return snmp_parse_outgoing(&pdu, out, outCap, pOutLen);
}
