// Records of the link between netmibd and the SNMP subagent (TCP
// 127.0.0.1:2001). On the wire every record is a fixed-size block of 32-bit
// little-endian integers and zero-padded text fields; the structs below are
// the decoded forms and never go to the socket as they are. The encode and
// decode functions fix every byte of every record, so that both ends (and the
// stand-in subagent under sim/) agree whatever the compiler's layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum msgType_e {
    GET = 0,
    SET = 1,
    TRAP = 2,
    ADDBASE = 3,
    ADDCOLUMN = 4,
    GET_COMM_STR = 5,
};

enum objectType_e { STANDARD = 0, TABLE_INDEX = 1 };
enum accessType_e { readOnly = 0, readWrite = 1 };

const unsigned IPC_MAX_OID = 128;         // arcs of an OID field
const unsigned IPC_VALUE_LEN = 33;        // bytes of a value field
const unsigned IPC_COMM_LEN = 15;         // bytes of a community field
const unsigned IPC_MAX_BASE_OBJECTS = 10;
const unsigned IPC_MAX_TRAP_ADDRS = 10;
const unsigned IPC_TRAP_ADDR_LEN = 16;

// Sizes of the records on the wire.
const unsigned IPC_SIZE_GET_REQ = 12;       // SNMPGetReqFromAgent_t
const unsigned IPC_SIZE_SET_REQ = 52;       // SNMPSetReqFromAgent_t
const unsigned IPC_SIZE_COMM_REQ = 8;       // SNMPGetReqCommStringFromAgent_t
const unsigned IPC_SIZE_ADD_RESP = 8;       // SNMPAddRespFromAgent_t
const unsigned IPC_SIZE_GET_RESP = 48;      // SNMPGetRespToAgent_t
const unsigned IPC_SIZE_SET_RESP = 8;       // SNMPSetRespToAgent_t
const unsigned IPC_SIZE_TRAP_REQ = 692;     // SNMPSendTrapReqToAgent_t
const unsigned IPC_SIZE_ADDBASE_REQ = 5288; // SNMPAddBaseObjectsReqToAgent_t
const unsigned IPC_SIZE_ADDCOL_REQ = 544;   // SNMPAddColumnReqToAgent_t
const unsigned IPC_SIZE_COMM_RESP = 36;     // SNMPGetCommStrRespToAgent_t
const unsigned IPC_SIZE_BASE_OBJECT = 528;  // SNMPBaseObject_t
const unsigned IPC_SIZE_COLUMN = 540;       // SNMPColumn_t
const unsigned IPC_MAX_RECORD = IPC_SIZE_ADDBASE_REQ;

// ---- sent by netmibd
struct SNMPGetReqFromAgent_t {
    int32_t msgType;
    int32_t object;
    uint32_t instance;
};

struct SNMPSetReqFromAgent_t {
    int32_t msgType;
    int32_t object;
    uint32_t instance;
    uint8_t buffer[IPC_VALUE_LEN];
    uint32_t len;
};

struct SNMPGetReqCommStringFromAgent_t {
    int32_t msgType;
    int32_t error;
};

struct SNMPAddRespFromAgent_t {
    int32_t msgType;
    int32_t error;
};

// ---- sent by the subagent
struct SNMPGetRespToAgent_t {
    int32_t msgType;
    int32_t error;
    uint8_t buffer[IPC_VALUE_LEN];
    uint32_t len;
};

struct SNMPSetRespToAgent_t {
    int32_t msgType;
    int32_t error;
};

struct SNMPSendTrapReqToAgent_t {
    int32_t msgType;
    uint32_t trap;
    uint32_t OID[IPC_MAX_OID];
    uint32_t OIDLen;
    int32_t specific;
    char ipAddrList[IPC_MAX_TRAP_ADDRS][IPC_TRAP_ADDR_LEN];  // not terminated when full
    uint32_t numIPAddr;
};

struct SNMPBaseObject_t {
    uint32_t OID[IPC_MAX_OID];
    uint32_t OIDLen;
    int32_t minVal;
    int32_t maxVal;
    uint32_t numCols;
};

struct SNMPAddBaseObjectsReqToAgent_t {
    int32_t msgType;
    SNMPBaseObject_t baseObjects[IPC_MAX_BASE_OBJECTS];
    uint32_t numBaseObjects;
};

struct SNMPColumn_t {
    uint32_t OID[IPC_MAX_OID];
    uint32_t OIDLen;
    int32_t varId;
    int32_t dataType;
    int32_t minVal;
    int32_t maxVal;
    int32_t objectType;
    int32_t accessType;
};

struct SNMPAddColumnReqToAgent_t {
    int32_t msgType;
    SNMPColumn_t column;
};

struct SNMPGetCommStrRespToAgent_t {
    int32_t msgType;
    char roCommStr[IPC_COMM_LEN];  // not terminated when full
    char rwCommStr[IPC_COMM_LEN];
};

// Size of a record of the given type (the header's first byte) as each side
// sends it; 0 for a type that side never sends.
unsigned IpcSizeFromSubagent(uint8_t type);
unsigned IpcSizeFromAgent(uint8_t type);

// Every encoder writes exactly the record's size into out; every decoder
// reads exactly that many bytes from in. Text fields are copied as bytes.
void IpcEncode(const SNMPGetReqFromAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPSetReqFromAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPGetReqCommStringFromAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPAddRespFromAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPGetRespToAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPSetRespToAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPSendTrapReqToAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPAddBaseObjectsReqToAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPAddColumnReqToAgent_t& m, uint8_t* out);
void IpcEncode(const SNMPGetCommStrRespToAgent_t& m, uint8_t* out);

void IpcDecode(const uint8_t* in, SNMPGetReqFromAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPSetReqFromAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPGetReqCommStringFromAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPAddRespFromAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPGetRespToAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPSetRespToAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPSendTrapReqToAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPAddBaseObjectsReqToAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPAddColumnReqToAgent_t* m);
void IpcDecode(const uint8_t* in, SNMPGetCommStrRespToAgent_t* m);

// Little-endian helpers, shared with the stand-in subagent.
void IpcPut32(uint8_t* p, uint32_t v);
uint32_t IpcGet32(const uint8_t* p);
