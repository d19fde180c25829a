/*
 * Converts between the record structs and their byte layout on the wire, using fixed offsets
 * instead of struct copies. The 32-bit helpers set the byte order, the OID, base object and column
 * helpers build on them, and one IpcEncode and IpcDecode overload per struct puts the pieces
 * together. The two size functions tell a reader how long a record is from its type. Nothing here
 * checks lengths or counts found in a record; they are passed on as received, so the caller has to
 * bound them before use.
 */
#include "snmp/comm/snmp_ipc_msgs.h"

#include <string.h>

// Shifts make the result independent of the host's byte order: 5288 is 0x14A8 and becomes A8 14 00
// 00.
void IpcPut32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t IpcGet32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

namespace {

// Negative numbers travel as two's complement: -3 becomes FD FF FF FF, and GetS turns it back into
// -3.
void PutS(uint8_t* p, int32_t v)
{
    IpcPut32(p, static_cast<uint32_t>(v));
}

int32_t GetS(const uint8_t* p)
{
    return static_cast<int32_t>(IpcGet32(p));
}

// Writes all 128 arcs, used or not, so the field is always 512 bytes and what follows keeps its
// offset. The caller should zero the unused arcs, as they are sent too.
void PutOid(uint8_t* p, const uint32_t* oid)
{
    for (unsigned i = 0; i < IPC_MAX_OID; ++i)
        IpcPut32(p + 4 * i, oid[i]);
}

// Reads the full array without looking at the arc count. That count is decoded separately, so
// compare it with IPC_MAX_OID before using it as a loop bound.
void GetOid(const uint8_t* p, uint32_t* oid)
{
    for (unsigned i = 0; i < IPC_MAX_OID; ++i)
        oid[i] = IpcGet32(p + 4 * i);
}

// SNMPBaseObject_t, 528 bytes.
void PutBase(uint8_t* p, const SNMPBaseObject_t& b)
{
    PutOid(p, b.OID);
    // The arcs end at 128 * 4 = 512; four integers follow and end the block at 528.
    IpcPut32(p + 512, b.OIDLen);
    PutS(p + 516, b.minVal);
    PutS(p + 520, b.maxVal);
    IpcPut32(p + 524, b.numCols);
}

void GetBase(const uint8_t* p, SNMPBaseObject_t* b)
{
    GetOid(p, b->OID);
    b->OIDLen = IpcGet32(p + 512);
    b->minVal = GetS(p + 516);
    b->maxVal = GetS(p + 520);
    b->numCols = IpcGet32(p + 524);
}

// SNMPColumn_t, 540 bytes.
void PutColumn(uint8_t* p, const SNMPColumn_t& c)
{
    PutOid(p, c.OID);
    // Seven integers follow the arcs: 512 + 7 * 4 = 540. GetColumn must use the same order.
    IpcPut32(p + 512, c.OIDLen);
    PutS(p + 516, c.varId);
    PutS(p + 520, c.dataType);
    PutS(p + 524, c.minVal);
    PutS(p + 528, c.maxVal);
    PutS(p + 532, c.objectType);
    PutS(p + 536, c.accessType);
}

void GetColumn(const uint8_t* p, SNMPColumn_t* c)
{
    GetOid(p, c->OID);
    c->OIDLen = IpcGet32(p + 512);
    c->varId = GetS(p + 516);
    c->dataType = GetS(p + 520);
    c->minVal = GetS(p + 524);
    c->maxVal = GetS(p + 528);
    // Plain integers from the wire, not checked against the enums of the same names.
    c->objectType = GetS(p + 532);
    c->accessType = GetS(p + 536);
}

}  // namespace

// RecvLoop frames the stream with these sizes, so a wrong entry would shift every record after it.
// The same type has another size in each direction: GET is 48 bytes here and 12 in
// IpcSizeFromAgent.
unsigned IpcSizeFromSubagent(uint8_t type)
{
    switch (type) {
    case GET: return IPC_SIZE_GET_RESP;
    case SET: return IPC_SIZE_SET_RESP;
    case TRAP: return IPC_SIZE_TRAP_REQ;
    case ADDBASE: return IPC_SIZE_ADDBASE_REQ;
    case ADDCOLUMN: return IPC_SIZE_ADDCOL_REQ;
    case GET_COMM_STR: return IPC_SIZE_COMM_RESP;
    default: return 0;
    }
}

unsigned IpcSizeFromAgent(uint8_t type)
{
    switch (type) {
    case GET: return IPC_SIZE_GET_REQ;
    case SET: return IPC_SIZE_SET_REQ;
    // Both registrations are answered with the same 8-byte record.
    case ADDBASE:
    case ADDCOLUMN: return IPC_SIZE_ADD_RESP;
    case GET_COMM_STR: return IPC_SIZE_COMM_REQ;
    default: return 0;
    }
}

void IpcEncode(const SNMPGetReqFromAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    PutS(out + 4, m.object);
    IpcPut32(out + 8, m.instance);
}

void IpcEncode(const SNMPSetReqFromAgent_t& m, uint8_t* out)
{
    // The value ends at 12 + 33 = 45 and the length starts at 48; this zeroes the three bytes
    // between, which no field writes.
    memset(out, 0, IPC_SIZE_SET_REQ);
    PutS(out, m.msgType);
    PutS(out + 4, m.object);
    IpcPut32(out + 8, m.instance);
    memcpy(out + 12, m.buffer, IPC_VALUE_LEN);
    IpcPut32(out + 48, m.len);
}

void IpcEncode(const SNMPGetReqCommStringFromAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    PutS(out + 4, m.error);
}

void IpcEncode(const SNMPAddRespFromAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    PutS(out + 4, m.error);
}

void IpcEncode(const SNMPGetRespToAgent_t& m, uint8_t* out)
{
    // Clears the gap at bytes 41 to 43, between the 33-byte value and the length at 44.
    memset(out, 0, IPC_SIZE_GET_RESP);
    PutS(out, m.msgType);
    PutS(out + 4, m.error);
    memcpy(out + 8, m.buffer, IPC_VALUE_LEN);
    IpcPut32(out + 44, m.len);
}

void IpcEncode(const SNMPSetRespToAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    PutS(out + 4, m.error);
}

void IpcEncode(const SNMPSendTrapReqToAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    IpcPut32(out + 4, m.trap);
    PutOid(out + 8, m.OID);
    IpcPut32(out + 520, m.OIDLen);
    PutS(out + 524, m.specific);
    // Ten addresses of 16 bytes fill 528 to 687. The fields of this record adjoin, so it needs no
    // clearing first.
    memcpy(out + 528, m.ipAddrList, sizeof m.ipAddrList);
    IpcPut32(out + 688, m.numIPAddr);
}

void IpcEncode(const SNMPAddBaseObjectsReqToAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    // All ten slots are written even when numBaseObjects is smaller, which keeps the count at 4 +
    // 10 * 528 = 5284. Slot 1, for example, starts at 532.
    for (unsigned i = 0; i < IPC_MAX_BASE_OBJECTS; ++i)
        PutBase(out + 4 + i * IPC_SIZE_BASE_OBJECT, m.baseObjects[i]);
    IpcPut32(out + 5284, m.numBaseObjects);
}

void IpcEncode(const SNMPAddColumnReqToAgent_t& m, uint8_t* out)
{
    PutS(out, m.msgType);
    PutColumn(out + 4, m.column);
}

void IpcEncode(const SNMPGetCommStrRespToAgent_t& m, uint8_t* out)
{
    // The two texts end at 4 + 15 + 15 = 34, so the last two bytes of the 36 are padding.
    memset(out, 0, IPC_SIZE_COMM_RESP);
    PutS(out, m.msgType);
    memcpy(out + 4, m.roCommStr, IPC_COMM_LEN);
    memcpy(out + 19, m.rwCommStr, IPC_COMM_LEN);
}

void IpcDecode(const uint8_t* in, SNMPGetReqFromAgent_t* m)
{
    m->msgType = GetS(in);
    m->object = GetS(in + 4);
    m->instance = IpcGet32(in + 8);
}

void IpcDecode(const uint8_t* in, SNMPSetReqFromAgent_t* m)
{
    m->msgType = GetS(in);
    m->object = GetS(in + 4);
    m->instance = IpcGet32(in + 8);
    memcpy(m->buffer, in + 12, IPC_VALUE_LEN);
    m->len = IpcGet32(in + 48);
}

void IpcDecode(const uint8_t* in, SNMPGetReqCommStringFromAgent_t* m)
{
    m->msgType = GetS(in);
    m->error = GetS(in + 4);
}

void IpcDecode(const uint8_t* in, SNMPAddRespFromAgent_t* m)
{
    m->msgType = GetS(in);
    m->error = GetS(in + 4);
}

void IpcDecode(const uint8_t* in, SNMPGetRespToAgent_t* m)
{
    m->msgType = GetS(in);
    m->error = GetS(in + 4);
    memcpy(m->buffer, in + 8, IPC_VALUE_LEN);
    // May exceed the 33 bytes of buffer; HandleRecord checks it before copying the value.
    m->len = IpcGet32(in + 44);
}

void IpcDecode(const uint8_t* in, SNMPSetRespToAgent_t* m)
{
    m->msgType = GetS(in);
    m->error = GetS(in + 4);
}

void IpcDecode(const uint8_t* in, SNMPSendTrapReqToAgent_t* m)
{
    m->msgType = GetS(in);
    m->trap = IpcGet32(in + 4);
    GetOid(in + 8, m->OID);
    m->OIDLen = IpcGet32(in + 520);
    m->specific = GetS(in + 524);
    memcpy(m->ipAddrList, in + 528, sizeof m->ipAddrList);
    m->numIPAddr = IpcGet32(in + 688);
}

void IpcDecode(const uint8_t* in, SNMPAddBaseObjectsReqToAgent_t* m)
{
    m->msgType = GetS(in);
    for (unsigned i = 0; i < IPC_MAX_BASE_OBJECTS; ++i)
        GetBase(in + 4 + i * IPC_SIZE_BASE_OBJECT, &m->baseObjects[i]);
    // Can be larger than the ten entries decoded above, so bound it before walking baseObjects.
    m->numBaseObjects = IpcGet32(in + 5284);
}

void IpcDecode(const uint8_t* in, SNMPAddColumnReqToAgent_t* m)
{
    m->msgType = GetS(in);
    GetColumn(in + 4, &m->column);
}

void IpcDecode(const uint8_t* in, SNMPGetCommStrRespToAgent_t* m)
{
    m->msgType = GetS(in);
    // No terminator is added; CopyText does that before the texts reach the handler.
    memcpy(m->roCommStr, in + 4, IPC_COMM_LEN);
    memcpy(m->rwCommStr, in + 19, IPC_COMM_LEN);
}
