/*
 * Holds the table of objects the agent answers for and resolves the name in a request to one
 * instance, which is then read or written. Set-up starts from a fixed set of built-in bases; one
 * batch of subagent bases is merged in, and its columns are then added one at a time. A request is
 * looked up under the lock into an SResolved copy. With the lock released, the value is computed
 * locally or fetched through the installed hardware function. The implementation here,
 * hardware_func, finds the variable and passes the call to a replaceable get or set backend.
 */
#include "snmp/agent/snmp_registry.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "snmp/comm/snmp_ipc.h"

namespace {

// Not recursive, so code that already holds it must call BuildBuiltins directly and not
// snmp_ui_init, which would lock a second time.
pthread_mutex_t s_RegistryLock = PTHREAD_MUTEX_INITIALIZER;

base_s s_Bases[SNMP_MAX_BASES];
unsigned s_NumBases;
// The columns of one base lie next to each other: column n is at result.arrayentry + n - 1.
// Columns not yet registered keep their slot, with colOIDlen 0.
column_s s_Columns[SNMP_MAX_COLUMNS];
unsigned s_NumColumns;
// Indexed by a column's varID when that is not negative. The first 15 entries belong to the
// built-ins and registered variables follow them.
VarId s_VarTable[SNMP_MAX_VARS_TABLE];
unsigned s_NumVars;

// While this is null, variables held by the subagent answer genErr; the index, sysObjectID and
// sysUpTime values do not need it.
snmp_hw_func_t s_HwFunc = nullptr;
snmp_get_var_t s_GetVar = do_get_request;
snmp_set_var_t s_SetVar = do_set_request;

const uint32_t kSysObjectId[] = {1, 3, 6, 1, 4, 1, 8072, 3, 2, 255};

// varID is either a position in s_VarTable or one of the negative VARID_ constants, whose values
// _do_request produces itself. That is why 17 columns need 15 variables.
struct SBuiltinColumn {
    int base;        // 0 system group, 1 card software, 2 card hardware
    uint32_t column;
    uint8_t type;
    bool writeable;
    int varID;
};

const uint32_t kSystemOid[] = {1, 3, 6, 1, 2, 1, 1};
const uint32_t kCardSwOid[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24, 2};
const uint32_t kCardHwOid[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24, 3};

const SBuiltinColumn kBuiltinColumns[SNMP_BUILTIN_COLUMNS] = {
    {0, 1, ASN_OCTET_STR, false, 0},
    {0, 2, ASN_OBJECT_ID, false, VARID_SYSOBJECTID},
    {0, 3, ASN_TIMETICKS, false, VARID_SYSUPTIME},
    {0, 4, ASN_OCTET_STR, true, 1},
    {0, 5, ASN_OCTET_STR, true, 2},
    {0, 6, ASN_OCTET_STR, true, 3},
    {1, 1, ASN_OCTET_STR, false, 4},
    {1, 2, ASN_OCTET_STR, false, 5},
    {1, 3, ASN_INTEGER, false, 6},
    {1, 4, ASN_INTEGER, false, 7},
    {1, 5, ASN_INTEGER, false, 8},
    {1, 6, ASN_OCTET_STR, false, 9},
    {2, 1, ASN_OCTET_STR, false, 10},
    {2, 2, ASN_OCTET_STR, false, 11},
    {2, 3, ASN_OCTET_STR, false, 12},
    {2, 4, ASN_OCTET_STR, false, 13},
    {2, 5, ASN_INTEGER, false, 14},
};

// Types of the built-in variables 0 to 14.
const int kBuiltinVarTypes[SNMP_BUILTIN_VARS] = {
    VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_STRING,
    VAR_TYPE_STRING, VAR_TYPE_INTEGER, VAR_TYPE_INTEGER, VAR_TYPE_INTEGER, VAR_TYPE_STRING,
    VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_STRING, VAR_TYPE_INTEGER,
};

// Holds the registry lock for a scope, so the many early returns below release it too.
class CLock {
public:
    CLock() { pthread_mutex_lock(&s_RegistryLock); }
    ~CLock() { pthread_mutex_unlock(&s_RegistryLock); }
};

// Sets the OID, index range and column count. The caller must still set baseentry and arrayentry,
// which are left 0, and must have checked that len fits MAX_OID_LEN. A range of 0 to 0 describes
// scalars, whose one instance is ".0".
void SetBase(base_s* b, const uint32_t* oid, unsigned len, uint32_t low, uint32_t high, unsigned numCols)
{
    memset(b, 0, sizeof *b);
    memcpy(b->baseoid, oid, len * sizeof oid[0]);
    b->baselen = len;
    b->numCols = numCols;
    b->result.numIndexes = 1;
    b->result.indexes[0] = low;
    b->result.indexes[1] = high;
    b->result.index_adjustments[0] = 0;
}

// Fills the built-ins; caller holds the lock.
void BuildBuiltins()
{
    // Listed in ascending OID order, which the lookups depend on; nothing sorts them here. With 6,
    // 6 and 5 columns, the bases start at slots 0, 6 and 12 and s_NumColumns ends at 17.
    const uint32_t* oids[SNMP_BUILTIN_BASES] = {kSystemOid, kCardSwOid, kCardHwOid};
    const unsigned lens[SNMP_BUILTIN_BASES] = {7, 10, 10};
    const unsigned cols[SNMP_BUILTIN_BASES] = {6, 6, 5};
    memset(s_Columns, 0, sizeof s_Columns);
    unsigned entry = 0;
    for (unsigned i = 0; i < SNMP_BUILTIN_BASES; ++i) {
        SetBase(&s_Bases[i], oids[i], lens[i], 0, 0, cols[i]);
        s_Bases[i].result.baseentry = static_cast<int>(i);
        s_Bases[i].result.arrayentry = static_cast<int>(entry);
        entry += cols[i];
    }
    s_NumBases = SNMP_BUILTIN_BASES;
    s_NumColumns = entry;
    for (const SBuiltinColumn& bc : kBuiltinColumns) {
        const base_s& b = s_Bases[bc.base];
        column_s& c = s_Columns[b.result.arrayentry + static_cast<int>(bc.column) - 1];
        memcpy(c.colOID, b.baseoid, b.baselen * sizeof(uint32_t));
        c.colOID[b.baselen] = bc.column;
        c.colOIDlen = b.baselen + 1;
        c.type = bc.type;
        c.writeable = bc.writeable ? 1 : 0;
        c.adjust = nullptr;
        c.varID = bc.varID;
    }
    for (unsigned i = 0; i < SNMP_BUILTIN_VARS; ++i) {
        bool isInt = kBuiltinVarTypes[i] == VAR_TYPE_INTEGER;
        // The last two arguments are bounds: on the value for an integer (1 to 10000), on the
        // length in octets for a string (0 to 32).
        s_VarTable[i] = VarId(VAR_CAT_SUBAGENT, kBuiltinVarTypes[i], static_cast<int>(i), isInt ? 1 : 0,
                              isInt ? 10000 : 32);
    }
    // Resetting the count drops the registered variables; their old entries are overwritten when
    // slots are used again.
    s_NumVars = SNMP_BUILTIN_VARS;
}

// -1, 0, 1 as a sorts before, equals or after b (a prefix sorts first).
int CompareOid(const uint32_t* a, unsigned alen, const uint32_t* b, unsigned blen)
{
    unsigned n = alen < blen ? alen : blen;
    for (unsigned i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Equal OIDs count as prefixes of each other, so the overlap checks also catch duplicates.
bool IsPrefix(const uint32_t* a, unsigned alen, const uint32_t* b, unsigned blen)
{
    return alen <= blen && memcmp(a, b, alen * sizeof(uint32_t)) == 0;
}

// An OID the encoder can write (first arcs as BER combines them).
bool OidEncodable(const uint32_t* oid, unsigned len)
{
    // BER packs the first two arcs into one number, 40 * first + second. 1.40 would give 80, the
    // same as 2.0, so the second arc must stay below 40 unless the first is 2. The last test keeps
    // 80 + second within 32 bits.
    return len >= 2 && oid[0] <= 2 && (oid[0] == 2 || oid[1] < 40) && oid[1] <= 0xFFFFFFFFu - 80;
}

// BEFORE includes a name that equals the base or is a prefix of it. INSIDE means that the arc
// after the base is at most numCols; that arc may still be 0 or name an empty slot.
enum eLookup { LOOKUP_BEFORE, LOOKUP_INSIDE, LOOKUP_BEYOND };

// _oid_cache: which base object a name falls in or before.
eLookup _oid_cache(const uint32_t* oid, unsigned len, unsigned* pBase)
{
    // The first match decides, which is right because bases are sorted and do not overlap.
    for (unsigned i = 0; i < s_NumBases; ++i) {
        const base_s& b = s_Bases[i];
        unsigned n = len < b.baselen ? len : b.baselen;
        int cmp = 0;
        for (unsigned k = 0; k < n && cmp == 0; ++k) {
            if (oid[k] != b.baseoid[k])
                cmp = oid[k] < b.baseoid[k] ? -1 : 1;
        }
        if (cmp == 0) {
            if (len <= b.baselen) {
                *pBase = i;
                return LOOKUP_BEFORE;
            }
            // A column past the last one falls through to the next base. 1.3.6.1.2.1.1.7.0 has
            // column 7 of a base with 6, so with the built-ins alone the result is BEFORE base 1,
            // and a GetNext continues there.
            if (oid[b.baselen] <= b.numCols) {
                *pBase = i;
                return LOOKUP_INSIDE;
            }
        } else if (cmp < 0) {
            *pBase = i;
            return LOOKUP_BEFORE;
        }
    }
    *pBase = s_NumBases - 1;
    return LOOKUP_BEYOND;
}

// What a request needs of a resolved instance, copied out under the lock.
struct SResolved {
    uint32_t oid[MAX_OID_LEN];
    unsigned len;
    int colPos;
    uint8_t type;
    uint8_t writeable;
    int varID;
    uint32_t index;
    int adjust;
};

// Finds the last base that starts at or before pos. Because each base has at least one column, no
// two share a start. With the built-ins, position 7 gives base 1, which starts at 6.
unsigned BaseOfColumn(unsigned pos)
{
    for (unsigned i = s_NumBases; i > 0; --i) {
        if (static_cast<unsigned>(s_Bases[i - 1].result.arrayentry) <= pos)
            return i - 1;
    }
    return 0;
}

// Builds the full instance name, column OID plus index. The registration checks limit a column OID
// to MAX_OID_LEN - 1 arcs, which leaves room for the index. The caller holds the lock and passes a
// used column.
void Resolve(unsigned pos, uint32_t index, SResolved* r)
{
    const column_s& c = s_Columns[pos];
    const base_s& b = s_Bases[BaseOfColumn(pos)];
    memcpy(r->oid, c.colOID, c.colOIDlen * sizeof(uint32_t));
    r->oid[c.colOIDlen] = index;
    r->len = c.colOIDlen + 1;
    r->colPos = static_cast<int>(pos);
    r->type = c.type;
    r->writeable = c.writeable;
    r->varID = c.varID;
    r->index = index;
    r->adjust = b.result.index_adjustments[0];
}

// First instance of the first used column at or after pos.
bool FirstFrom(unsigned pos, SResolved* r)
{
    // Runs on past the end of a base into the next one. Slots follow OID order, so the first used
    // slot is also the next name.
    for (; pos < s_NumColumns; ++pos) {
        if (s_Columns[pos].colOIDlen != 0) {
            Resolve(pos, s_Bases[BaseOfColumn(pos)].result.indexes[0], r);
            return true;
        }
    }
    return false;
}

// Exact resolution of a Get or Set name; caller holds the lock.
bool ResolveExact(const uint32_t* oid, unsigned len, SResolved* r)
{
    unsigned bi;
    if (_oid_cache(oid, len, &bi) != LOOKUP_INSIDE)
        return false;
    const base_s& b = s_Bases[bi];
    // An instance name is exactly the base, a column and one index; shorter or longer names do not
    // exist.
    if (len != b.baselen + 2)
        return false;
    uint32_t col = oid[b.baselen];
    // Column 0 passes the lookup as INSIDE, for the sake of GetNext, and has to be refused here
    // before 1 is subtracted from it.
    if (col == 0 || col > b.numCols)
        return false;
    unsigned pos = static_cast<unsigned>(b.result.arrayentry) + col - 1;
    if (s_Columns[pos].colOIDlen == 0)
        return false;
    uint32_t index = oid[b.baselen + 1];
    if (index < b.result.indexes[0] || index > b.result.indexes[1])
        return false;
    Resolve(pos, index, r);
    return true;
}

// The instance that follows a name; caller holds the lock.
bool ResolveNext(const uint32_t* oid, unsigned len, SResolved* r)
{
    unsigned bi;
    eLookup where = _oid_cache(oid, len, &bi);
    if (where == LOOKUP_BEYOND)
        return false;
    const base_s& b = s_Bases[bi];
    const unsigned first = static_cast<unsigned>(b.result.arrayentry);
    // The name sorts ahead of the whole base, so the answer is the first instance at or after its
    // first slot.
    if (where == LOOKUP_BEFORE)
        return FirstFrom(first, r);
    uint32_t col = oid[b.baselen];
    // A name that stops at the column precedes all its instances, so that column itself is the
    // start. Column 0 precedes column 1 and starts at the base's first slot.
    if (len == b.baselen + 1 || col == 0)
        return FirstFrom(first + (col == 0 ? 0 : col - 1), r);
    unsigned pos = first + col - 1;
    if (s_Columns[pos].colOIDlen == 0)
        return FirstFrom(pos + 1, r);
    uint32_t index = oid[b.baselen + 1];
    // Lifts an index below the range to the lowest one: with a range of 1 to 4, a name ending in
    // index 0 gives index 1.
    if (index < b.result.indexes[0]) {
        Resolve(pos, b.result.indexes[0], r);
        return true;
    }
    // With a range of 1 to 4, index 4 or higher in column 2 moves on to the first instance of the
    // next used column. This test also keeps index + 1 below within the range.
    if (index >= b.result.indexes[1])
        return FirstFrom(pos + 1, r);
    Resolve(pos, index + 1, r);
    return true;
}

// Turns the results of the hardware function into error-status values. In this file -1 comes from
// a variable that cannot be addressed and -2 from a value outside its bounds; other nonzero
// results, such as the -5 of VarId::get, become genErr.
int MapHwResult(int rc)
{
    if (rc == 0)
        return SNMP_ERR_NOERROR;
    if (rc == -1)
        return SNMP_ERR_NOSUCHNAME;
    if (rc == -2)
        return SNMP_ERR_BADVALUE;
    return SNMP_ERR_GENERR;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    IpcPut32(p, v);
}

// _do_request: reads or writes one resolved instance. Runs without the lock.
int _do_request(const SResolved& r, int action, mini_variable_list* var)
{
    const bool writing = action != HW_GET;
    // Comes before the value sources below, so those computed by the agent are never reached by a
    // write: their columns are all read-only.
    if (writing && r.writeable == 0)
        return SNMP_ERR_NOSUCHNAME;
    uint8_t value[SNMP_VALUE_BUF];
    unsigned vlen = 0;
    int result;
    // An index column has no stored value: its value is the index arc of the name being asked for.
    if (r.varID == VARID_INDEX) {
        PutLe32(value, r.index + static_cast<uint32_t>(r.adjust));
        vlen = 4;
        result = SNMP_ERR_NOERROR;
    } else if (r.varID == VARID_SYSOBJECTID) {
        memcpy(value, kSysObjectId, sizeof kSysObjectId);
        // val_len counts octets even for an OID: 10 arcs of 4 octets give 40.
        vlen = sizeof kSysObjectId;
        result = SNMP_ERR_NOERROR;
    } else if (r.varID == VARID_SYSUPTIME) {
        PutLe32(value, snmp_get_agent_uptime());
        vlen = 4;
        result = SNMP_ERR_NOERROR;
    } else if (s_HwFunc == nullptr) {
        result = SNMP_ERR_GENERR;
    } else {
        uint32_t indexes[1] = {r.index - static_cast<uint32_t>(r.adjust)};
        if (writing) {
            // Relies on val_len being at most SNMP_VALUE_BUF, the size of both buffers.
            vlen = var->val_len;
            memcpy(value, var->buf, vlen);
        } else {
            // For a read the length goes in as the capacity of value and comes back as the octets
            // received.
            vlen = sizeof value;
        }
        result = MapHwResult(s_HwFunc(value, &vlen, action, r.varID, indexes));
        // After a failed read the length may still be the capacity, so nothing is copied out.
        if (!writing && result != SNMP_ERR_NOERROR)
            vlen = 0;
    }
    // The name is written even when the read failed: snmp_handle_getnext_loop continues from it. A
    // write leaves the binding as it was received.
    if (!writing) {
        var->type = r.type;
        memcpy(var->buf, value, vlen);
        var->val_len = vlen;
        memcpy(var->name, r.oid, r.len * sizeof(uint32_t));
        var->name_length = r.len;
        var->column = r.colPos;
    }
    return result;
}

// Records an error against binding 1, the one that is handled. Success leaves errstat and errindex
// untouched, so a caller that goes on after an error has to clear them.
int Fail(mini_pdu_s* pdu, int err)
{
    if (err != SNMP_ERR_NOERROR) {
        pdu->errstat = err;
        pdu->errindex = 1;
    }
    return err;
}

}  // namespace

// ------------------------------------------------------------- variables

int VarId::get(void* buf, unsigned* len, const uint32_t* indexes)
{
    // A default-constructed VarId has category 0 and is refused here.
    if (indexes == nullptr || varCat != VAR_CAT_SUBAGENT)
        return -1;
    unsigned got = 0;
    // Instances are counted from 0 on the subagent's side and table indexes from 1: index 1 asks
    // for instance 0. *len is the capacity until the call succeeds.
    int rc = fcGetVar(varId, indexes[0] - 1, buf, *len, &got);
    if (rc != 0)
        return rc;
    // An INTEGER travels as 4 octets; anything else cannot be answered.
    if (varType == VAR_TYPE_INTEGER && got != 4)
        return -5;
    *len = got;
    return 0;
}

int VarId::set(const void* buf, unsigned len, const uint32_t* indexes)
{
    if (indexes == nullptr || varCat != VAR_CAT_SUBAGENT)
        return -1;
    if (varType == VAR_TYPE_INTEGER) {
        if (len != 4)
            return -2;
        // Decoded to a signed number first, so that negative values and negative bounds compare
        // correctly.
        int32_t v = static_cast<int32_t>(IpcGet32(static_cast<const uint8_t*>(buf)));
        if (v < varMin || v > varMax)
            return -2;
    } else if (varType == VAR_TYPE_STRING) {
        // The bounds apply to the length, not the content: 33 octets for a built-in string,
        // limited to 32, give -2, which the manager sees as badValue. Widening to 64 bits avoids
        // comparing signed with unsigned.
        if (static_cast<int64_t>(len) < varMin || static_cast<int64_t>(len) > varMax)
            return -2;
    } else {
        return -1;
    }
    return fcSetVar(varId, indexes[0] - 1, buf, len);
}

int VarId::set_and_commit(const void* buf, unsigned len, const uint32_t* indexes)
{
    int rc = set(buf, len, indexes);
    if (rc == 0)
        rc = commit(buf, len, indexes);
    return rc;
}

// Call before requests are served; the two pointers are replaced without the lock.
void snmp_set_var_backend(snmp_get_var_t getFn, snmp_set_var_t setFn)
{
    s_GetVar = getFn;
    s_SetVar = setFn;
}

int fcGetVar(int object, unsigned instance, void* buf, unsigned maxLen, unsigned* len)
{
    return s_GetVar(object, instance, buf, maxLen, len);
}

int fcSetVar(int object, unsigned instance, const void* buf, unsigned len)
{
    return s_SetVar(object, instance, buf, len);
}

void snmp_set_hardware_func(snmp_hw_func_t fn)
{
    s_HwFunc = fn;
}

// Copies the variable while holding the lock and uses the copy after releasing it, so a
// registration can proceed during the call to the subagent. A varPos outside the table, including
// the negative special varIDs, returns -1.
int hardware_func(void* buf, unsigned* len, int action, int varPos, const uint32_t* indexes)
{
    VarId var;
    {
        CLock lock;
        if (varPos < 0 || static_cast<unsigned>(varPos) >= s_NumVars)
            return -1;
        var = s_VarTable[varPos];
    }
    switch (action) {
    case HW_GET: return var.get(buf, len, indexes);
    case HW_SET: return var.set(buf, *len, indexes);
    case HW_COMMIT: var.commit(buf, *len, indexes); return 0;
    case HW_UNDO: var.undo_set(buf, *len, indexes); return 0;
    case HW_SET_AND_COMMIT: return var.set_and_commit(buf, *len, indexes);
    default:
        printf("error: unknown action %d\n", action);
        return -1;
    }
}

// -------------------------------------------------------------- registry

int snmp_ui_init()
{
    // Must run before registrations and requests: until then there are no bases, so lookups end as
    // BEYOND and snmp_add_baseobjects refuses the batch.
    CLock lock;
    BuildBuiltins();
    return 0;
}

unsigned snmp_registry_bases()
{
    CLock lock;
    return s_NumBases;
}

unsigned snmp_registry_columns()
{
    CLock lock;
    return s_NumColumns;
}

unsigned snmp_registry_vars()
{
    CLock lock;
    return s_NumVars;
}

// Accepts one batch on top of the built-ins; another is refused until the registry has been
// rebuilt. The whole batch is checked before anything is changed, so a refusal leaves the registry
// as it was.
int snmp_add_baseobjects(const SNMPBaseObject_t* objs, unsigned count)
{
    CLock lock;
    if (s_NumBases != SNMP_BUILTIN_BASES || count == 0 || count > IPC_MAX_BASE_OBJECTS)
        return 1;
    for (unsigned i = 0; i < count; ++i) {
        const SNMPBaseObject_t& o = objs[i];
        // Room for the column and index arcs of every instance name.
        if (o.OIDLen > MAX_OID_LEN - 2 || !OidEncodable(o.OID, o.OIDLen))
            return 1;
        // Indexes are unsigned in the registry, so a negative bound must not reach the casts
        // further down.
        if (o.minVal < 0 || o.maxVal < o.minVal)
            return 1;
        if (o.numCols == 0 || o.numCols > SNMP_MAX_COLS_PER_BASE)
            return 1;
        // Overlapping subtrees would make lookups ambiguous and walks loop.
        for (unsigned k = 0; k < s_NumBases; ++k) {
            const base_s& b = s_Bases[k];
            if (IsPrefix(b.baseoid, b.baselen, o.OID, o.OIDLen) || IsPrefix(o.OID, o.OIDLen, b.baseoid, b.baselen))
                return 1;
        }
        // Compares with the earlier entries of the same batch, which are not in s_Bases yet; their
        // lengths have already been checked.
        for (unsigned k = 0; k < i; ++k) {
            const SNMPBaseObject_t& p = objs[k];
            if (IsPrefix(p.OID, p.OIDLen, o.OID, o.OIDLen) || IsPrefix(o.OID, o.OIDLen, p.OID, p.OIDLen))
                return 1;
        }
    }

    // Merge into OID order; the built-ins' columns move with their base.
    static base_s bases[SNMP_MAX_BASES];
    // Static to keep these large arrays off the thread's stack; the registry lock keeps two calls
    // from sharing them.
    static column_s columns[SNMP_MAX_COLUMNS];
    unsigned n = 0;
    for (unsigned i = 0; i < s_NumBases; ++i)
        bases[n++] = s_Bases[i];
    for (unsigned i = 0; i < count; ++i) {
        const SNMPBaseObject_t& o = objs[i];
        SetBase(&bases[n], o.OID, o.OIDLen, static_cast<uint32_t>(o.minVal), static_cast<uint32_t>(o.maxVal),
                o.numCols);
        // Marks the base as new for the copy loop below, which tells it from a built-in by the
        // sign.
        bases[n].result.arrayentry = -1;  // no columns yet
        ++n;
    }
    // Insertion sort by OID. A new base 1.3.6.1.4.1.5 lands between the system group and the two
    // card bases, which each move up one place.
    for (unsigned i = 1; i < n; ++i) {
        base_s tmp = bases[i];
        unsigned k = i;
        while (k > 0 && CompareOid(tmp.baseoid, tmp.baselen, bases[k - 1].baseoid, bases[k - 1].baselen) < 0) {
            bases[k] = bases[k - 1];
            --k;
        }
        bases[k] = tmp;
    }
    memset(columns, 0, sizeof columns);
    unsigned entry = 0;
    for (unsigned i = 0; i < n; ++i) {
        // The old arrayentry locates the columns in s_Columns, so it must be read before it is
        // replaced. If a 4-column base is sorted in second, the starts become 0, 6, 10 and 16,
        // with 21 slots in all. Slots of a new base stay zero, meaning empty, until
        // snmp_add_column fills them.
        if (bases[i].result.arrayentry >= 0) {
            memcpy(&columns[entry], &s_Columns[bases[i].result.arrayentry], bases[i].numCols * sizeof(column_s));
        }
        bases[i].result.baseentry = static_cast<int>(i);
        bases[i].result.arrayentry = static_cast<int>(entry);
        entry += bases[i].numCols;
    }
    memcpy(s_Bases, bases, n * sizeof(base_s));
    memcpy(s_Columns, columns, sizeof columns);
    s_NumBases = n;
    s_NumColumns = entry;
    return 0;
}

namespace {

// One bad column discards the subagent's whole registration, including bases and columns already
// accepted. Further columns are then refused until a new batch of bases arrives. The caller holds
// the lock and must return at once, since its references into the tables no longer describe the
// same entries.
int RefuseColumn(const char* why)
{
    printf("%s", why);
    BuildBuiltins();
    return 1;
}

}  // namespace

// Fills the slot reserved for one column. Its parent is the base whose OID equals the column's OID
// without the last arc, and that last arc is the column number.
int snmp_add_column(const SNMPColumn_t* col)
{
    CLock lock;
    if (s_NumBases == SNMP_BUILTIN_BASES) {
        printf("Error: failed to add columns due to a previous failure adding baseobjects\n");
        return 1;
    }
    // A base has at least 2 arcs, so a column has at least 3; the upper limit leaves room for the
    // index arc.
    if (col->OIDLen < 3 || col->OIDLen > MAX_OID_LEN - 1)
        return RefuseColumn("Error: no baseobject found for column\n");
    unsigned bi = s_NumBases;
    for (unsigned i = 0; i < s_NumBases; ++i) {
        const base_s& b = s_Bases[i];
        if (b.baselen == col->OIDLen - 1 && memcmp(b.baseoid, col->OID, b.baselen * sizeof(uint32_t)) == 0) {
            bi = i;
            break;
        }
    }
    if (bi == s_NumBases)
        return RefuseColumn("Error: no baseobject found for column\n");
    const base_s& b = s_Bases[bi];
    uint32_t n = col->OID[col->OIDLen - 1];
    if (n == 0 || n > b.numCols)
        return RefuseColumn("Error: column index is out of range for baseobject\n");
    if (col->dataType != ASN_INTEGER && col->dataType != ASN_OCTET_STR)
        return RefuseColumn("Error: invalid ASN type in column\n");

    column_s& c = s_Columns[static_cast<unsigned>(b.result.arrayentry) + n - 1];
    int varID;
    uint8_t writeable = col->accessType == readWrite ? 1 : 0;
    if (col->objectType == STANDARD) {
        const bool isInt = col->dataType == ASN_INTEGER;
        // For a string the range limits the length, so its minimum cannot be negative; an
        // integer's may be.
        if (col->maxVal < col->minVal || (!isInt && col->minVal < 0))
            return RefuseColumn("Error: bad value range in column\n");
        // A slot registered again keeps its variable instead of using up another.
        unsigned pos = c.colOIDlen != 0 && c.varID >= static_cast<int>(SNMP_BUILTIN_VARS) ? static_cast<unsigned>(c.varID)
                                                                                         : s_NumVars;
        // Reuse applies to registered variables alone: an empty slot, or one whose varID is
        // special or a built-in's, takes the next free entry, and this test stops that at the end
        // of the table.
        if (pos >= SNMP_MAX_VARS_TABLE)
            return RefuseColumn("Error: failed to allocate memory for columns\n");
        s_VarTable[pos] = VarId(VAR_CAT_SUBAGENT, isInt ? VAR_TYPE_INTEGER : VAR_TYPE_STRING, col->varId, col->minVal,
                                col->maxVal);
        // Counts an entry that was just appended; a reused one is already included.
        if (pos == s_NumVars)
            ++s_NumVars;
        varID = static_cast<int>(pos);
    } else if (col->objectType == TABLE_INDEX) {
        varID = VARID_INDEX;
        writeable = 0;  // an index is the instance's name, never a value to set
    } else {
        return RefuseColumn("Error: bad column type\n");
    }
    memcpy(c.colOID, col->OID, col->OIDLen * sizeof(uint32_t));
    // A nonzero length is what makes the slot visible to lookups.
    c.colOIDlen = col->OIDLen;
    c.type = static_cast<uint8_t>(col->dataType);
    c.writeable = writeable;
    c.adjust = nullptr;
    c.varID = varID;
    return 0;
}

// ------------------------------------------------------- request handling

int snmp_handle_var_requests(mini_pdu_s* pdu)
{
    // Handles the first binding and ignores any others. A request without bindings succeeds with
    // nothing done.
    if (pdu->numVariables == 0)
        return SNMP_ERR_NOERROR;
    mini_variable_list* var = &pdu->variables[0];
    SResolved r;
    bool found;
    {
        CLock lock;
        if (pdu->mode == MODE_GETNEXT)
            found = ResolveNext(var->name, var->name_length, &r);
        else
            found = ResolveExact(var->name, var->name_length, &r);
    }
    if (!found)
        return Fail(pdu, SNMP_ERR_NOSUCHNAME);

    switch (pdu->mode) {
    case MODE_GET:
    case MODE_GETNEXT:
        return Fail(pdu, _do_request(r, HW_GET, var));
    case MODE_SET_VALIDATE:
        // Checks the type alone. Whether the column is writeable comes out in the write itself, so
        // a wrong type on a read-only column gives badValue, not noSuchName.
        if (var->type != r.type)
            return Fail(pdu, SNMP_ERR_BADVALUE);
        return SNMP_ERR_NOERROR;
    case MODE_SET:
        return Fail(pdu, _do_request(r, HW_SET, var));
    case MODE_SET_AND_COMMIT:
        return Fail(pdu, _do_request(r, HW_SET_AND_COMMIT, var));
    case MODE_COMMIT:
    case MODE_UNDO:
        return SNMP_ERR_NOERROR;
    default:
        return Fail(pdu, SNMP_ERR_GENERR);
    }
}

// Skips instances that cannot be read until one answers. Each pass starts from the name the failed
// read left in the binding and moves strictly forward, so the loop ends at the latest after the
// last instance. noSuchName ends it too, whether it came from the lookup or from the read.
int snmp_handle_getnext_loop(mini_pdu_s* pdu)
{
    pdu->mode = MODE_GETNEXT;
    for (;;) {
        int rc = snmp_handle_var_requests(pdu);
        if (rc == SNMP_ERR_NOERROR || rc == SNMP_ERR_NOSUCHNAME)
            return rc;
        // The binding already names the unreadable instance: go on after it.
        pdu->errstat = 0;
        pdu->errindex = 0;
    }
}

// Validates first, so a wrong name or type is refused before the subagent is called. Setting and
// committing are then one step, and MODE_SET_END is left in the PDU whatever the result.
int snmp_handle_set(mini_pdu_s* pdu)
{
    pdu->mode = MODE_SET_VALIDATE;
    int rc = snmp_handle_var_requests(pdu);
    if (rc == SNMP_ERR_NOERROR) {
        pdu->mode = MODE_SET_AND_COMMIT;
        rc = snmp_handle_var_requests(pdu);
    }
    pdu->mode = MODE_SET_END;
    return rc;
}
