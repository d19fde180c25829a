// The agent's MIB: base objects (subtrees with an index range), their columns
// and the variable table through which values reach the subagent, and the
// resolution of Get, GetNext and Set bindings against them.
//
// Owned by: the process; fixed arrays, never allocated after start-up.
// Threads:  registrations run on the subagent link's receiving thread,
//           requests are resolved on the main thread.
// Locking:  s_RegistryLock guards the base objects, the columns and the
//           variable table. A request resolves its binding under the lock
//           into a private copy and releases it before it calls the subagent,
//           because the receiving thread may need the lock (a registration)
//           before it can read the answer the request waits for.
// Order:    base objects are kept in OID order and never overlap, and each
//           base object's columns sit in column-number order, so a GetNext
//           always moves forward and a walk ends.
#pragma once

#include <stdint.h>

#include "snmp/agent/snmp_pdu.h"
#include "snmp/comm/snmp_ipc_msgs.h"

const unsigned SNMP_BUILTIN_BASES = 3;
const unsigned SNMP_BUILTIN_COLUMNS = 17;
const unsigned SNMP_BUILTIN_VARS = 15;
const unsigned SNMP_MAX_COLS_PER_BASE = 64;
const unsigned SNMP_MAX_BASES = SNMP_BUILTIN_BASES + IPC_MAX_BASE_OBJECTS;
const unsigned SNMP_MAX_COLUMNS = SNMP_BUILTIN_COLUMNS + IPC_MAX_BASE_OBJECTS * SNMP_MAX_COLS_PER_BASE;
const unsigned SNMP_MAX_VARS_TABLE = SNMP_BUILTIN_VARS + IPC_MAX_BASE_OBJECTS * SNMP_MAX_COLS_PER_BASE;

// Special varIDs of a column.
const int VARID_INDEX = -1;
const int VARID_SYSOBJECTID = -2;
const int VARID_SYSUPTIME = -3;

struct result_s {
    int baseentry;
    int arrayentry;
    uint8_t numIndexes;
    uint32_t indexes[2];  // lowest and highest index
    int index_adjustments[1];
};

struct base_s {
    uint32_t baseoid[MAX_OID_LEN];
    unsigned baselen;
    result_s result;
    unsigned numCols;
};

struct column_s {
    uint32_t colOID[MAX_OID_LEN];
    unsigned colOIDlen;  // 0: an empty slot
    uint8_t type;
    uint8_t writeable;
    void* adjust;
    int varID;
};

// A variable: the interface, in slot order.
class VarProxy {
public:
    virtual ~VarProxy() {}
    virtual int init() = 0;
    virtual int get(void* buf, unsigned* len, const uint32_t* indexes) = 0;
    virtual int set_and_commit(const void* buf, unsigned len, const uint32_t* indexes) = 0;
    virtual int set(const void* buf, unsigned len, const uint32_t* indexes) = 0;
    virtual int commit(const void* buf, unsigned len, const uint32_t* indexes) = 0;
    virtual int undo_set(const void* buf, unsigned len, const uint32_t* indexes) = 0;
    virtual bool getBounds(int* pMin, int* pMax) = 0;
    virtual bool validate(const void* buf, unsigned len) = 0;
};

const int VAR_CAT_SUBAGENT = 1;
const int VAR_TYPE_INTEGER = 1;
const int VAR_TYPE_STRING = 2;

// A value held by the subagent.
class VarId : public VarProxy {
public:
    VarId() : varCat(0), varType(0), varId(0), varMin(0), varMax(0) {}
    VarId(int cat, int type, int id, int min, int max) : varCat(cat), varType(type), varId(id), varMin(min), varMax(max) {}
    int init() override { return 0; }
    int get(void* buf, unsigned* len, const uint32_t* indexes) override;
    int set_and_commit(const void* buf, unsigned len, const uint32_t* indexes) override;
    int set(const void* buf, unsigned len, const uint32_t* indexes) override;
    int commit(const void*, unsigned, const uint32_t*) override { return 0; }
    int undo_set(const void*, unsigned, const uint32_t*) override { return 0; }
    bool getBounds(int*, int*) override { return false; }
    bool validate(const void*, unsigned) override { return true; }

    int varCat;
    int varType;
    int varId;
    int varMin;
    int varMax;
};

// Hardware function actions.
const int HW_GET = 0;
const int HW_SET = 1;
const int HW_COMMIT = 2;
const int HW_UNDO = 3;
const int HW_SET_AND_COMMIT = 4;

typedef int (*snmp_hw_func_t)(void* buf, unsigned* len, int action, int varPos, const uint32_t* indexes);
int hardware_func(void* buf, unsigned* len, int action, int varPos, const uint32_t* indexes);
void snmp_set_hardware_func(snmp_hw_func_t fn);

// Where VarId reaches the subagent (the link by default; tests and fuzz
// targets put a stand-in in its place).
typedef int (*snmp_get_var_t)(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len);
typedef int (*snmp_set_var_t)(int object, unsigned instance, const void* buf, unsigned len);
void snmp_set_var_backend(snmp_get_var_t getFn, snmp_set_var_t setFn);
int fcGetVar(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len);
int fcSetVar(int object, unsigned instance, const void* buf, unsigned len);

// Builds the built-in registry and variable table (dropping anything
// registered). 0 on success.
int snmp_ui_init();

// Registrations from the subagent; 0 registered, 1 refused.
int snmp_add_baseobjects(const SNMPBaseObject_t* objs, unsigned count);
int snmp_add_column(const SNMPColumn_t* col);

// Request handling; results are error-status values.
int snmp_handle_var_requests(mini_pdu_s* pdu);
int snmp_handle_getnext_loop(mini_pdu_s* pdu);
int snmp_handle_set(mini_pdu_s* pdu);

// For tests: current sizes.
unsigned snmp_registry_bases();
unsigned snmp_registry_columns();
unsigned snmp_registry_vars();

// Up-time in hundredths of a second (the agent's, snmp_agent.cpp).
uint32_t snmp_get_agent_uptime();
