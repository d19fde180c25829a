// Registrations from the subagent: what is refused, and that Get and GetNext
// find every registered instance in OID order.
#include <gtest/gtest.h>
#include <string.h>

#include "snmp/agent/snmp_registry.h"
#include "tests/snmp/snmp_test_util.h"

using namespace snmp_test;

namespace {

// Fills in a registration record from dotted text. Zeroing it first leaves the OID slots past the
// given arcs at 0. OIDLen counts arcs, not octets, and there is no length check here, so the text
// must fit the record's OID array.
SNMPBaseObject_t Base(const char* oid, int32_t minVal, int32_t maxVal, uint32_t numCols)
{
    SNMPBaseObject_t b;
    memset(&b, 0, sizeof b);
    std::vector<uint32_t> arcs = Oid(oid);
    memcpy(b.OID, arcs.data(), arcs.size() * 4);
    b.OIDLen = static_cast<uint32_t>(arcs.size());
    b.minVal = minVal;
    b.maxVal = maxVal;
    b.numCols = numCols;
    return b;
}

SNMPColumn_t Column(const char* oid, int varId, int dataType, int minVal, int maxVal, int objectType, int access)
{
    SNMPColumn_t c;
    memset(&c, 0, sizeof c);
    std::vector<uint32_t> arcs = Oid(oid);
    memcpy(c.OID, arcs.data(), arcs.size() * 4);
    c.OIDLen = static_cast<uint32_t>(arcs.size());
    c.varId = varId;
    c.dataType = dataType;
    c.minVal = minVal;
    c.maxVal = maxVal;
    c.objectType = objectType;
    c.accessType = access;
    return c;
}

// Each test gets its own fake subagent, and ResetAgent points the agent's backend at it before the
// test body runs. Requests go through the agent as encoded datagrams, so these tests cover the
// registry as a manager would see it.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAgent(&fake); }

    // Sends one binding as a version 0 request with request id 9. EXPECT is used because a
    // function that returns a value cannot use ASSERT; if the request is dropped, the caller gets
    // the defaults of SResponse, with errstat -1.
    SResponse Ask(const char* community, uint8_t type, const SBinding& b)
    {
        std::string out;
        SResponse r;
        EXPECT_TRUE(Process(BuildRequest(0, community, type, 9, {b}), &out));
        EXPECT_TRUE(Decode(out, &r));
        return r;
    }

    // Walks from start with GetNext until noSuchName or the names leave prefix.
    std::vector<std::string> Walk(const char* start, const char* prefix)
    {
        std::vector<std::string> names;
        std::string name = OidText(Oid(start));
        const std::string pre = OidText(Oid(prefix));
        // The bound of 200 steps ends a walk that would otherwise go round for ever, for example
        // if GetNext kept answering with the same name.
        for (int guard = 0; guard < 200; ++guard) {
            SResponse r = Ask("ro", SNMP_MSG_GETNEXT, NullBinding(name.c_str()));
            if (r.errstat != 0 || r.bindings.size() != 1)
                break;
            std::string next = OidText(r.bindings[0].name);
            // Vectors compare arc by arc, which is OID order: arc 10 sorts after arc 9, whereas
            // the dotted texts would compare the other way round.
            EXPECT_GT(Oid(next.c_str()), Oid(name.c_str())) << "a walk moved backwards at " << name;
            if (next.compare(0, pre.size(), pre) != 0)
                break;
            names.push_back(next);
            name = next;
        }
        return names;
    }

    void AssertBuiltinsOnly()
    {
        EXPECT_EQ(snmp_registry_bases(), SNMP_BUILTIN_BASES);
        EXPECT_EQ(snmp_registry_columns(), SNMP_BUILTIN_COLUMNS);
    }

    SFakeSubagent fake;
};

const char* const kTable = "1.3.6.1.4.1.90417.50.24.9";

TEST_F(RegistryTest, ATableOfFourRowsAndTwoColumnsIsWalkedInOrder)
{
    // Rows 1 to 4 and two columns give eight instances.
    SNMPBaseObject_t b = Base(kTable, 1, 4, 2);
    ASSERT_EQ(snmp_add_baseobjects(&b, 1), 0);
    SNMPColumn_t c1 = Column("1.3.6.1.4.1.90417.50.24.9.1", 100, 2, 0, 1000, STANDARD, readOnly);
    SNMPColumn_t c2 = Column("1.3.6.1.4.1.90417.50.24.9.2", 101, 4, 0, 20, STANDARD, readWrite);
    ASSERT_EQ(snmp_add_column(&c2), 0);  // any order
    ASSERT_EQ(snmp_add_column(&c1), 0);
    // The subagent's instance is the row index minus one, so rows 1 to 4 are instances 0 to 3, and
    // row 3 of the second column reads "row3" from instance 2.
    for (uint32_t i = 0; i < 4; ++i) {
        fake.Int(100, i, static_cast<int32_t>(10 + i));
        fake.Str(101, i, "row" + std::to_string(i + 1));
    }
    std::vector<std::string> names = Walk(kTable, kTable);
    std::vector<std::string> expected;
    // The column arc comes before the row arc in a name, so OID order runs down the whole of
    // column 1 before it reaches column 2.
    for (int col = 1; col <= 2; ++col)
        for (int row = 1; row <= 4; ++row)
            expected.push_back(OidText(Oid(kTable)) + "." + std::to_string(col) + "." + std::to_string(row));
    EXPECT_EQ(names, expected);
    // The subagent saw instances 0 to 3 of each column.
    std::vector<std::string> gets(fake.calls.begin(), fake.calls.end());
    // Four reads of object 100 come first, then four of object 101. That the last call is still
    // "GET 101 3" also shows that the final GetNext, which left the table, asked the subagent for
    // nothing more.
    EXPECT_EQ(gets.front(), "GET 100 0");
    EXPECT_EQ(gets[3], "GET 100 3");
    EXPECT_EQ(gets[4], "GET 101 0");
    EXPECT_EQ(gets.back(), "GET 101 3");

    SResponse r = Ask("ro", SNMP_MSG_GET, NullBinding("1.3.6.1.4.1.90417.50.24.9.2.3"));
    EXPECT_EQ(r.errstat, 0);
    EXPECT_EQ(r.bindings[0].value, "row3");
    // Just outside the table on three sides: row 0 is below the lowest index 1, row 5 is above the
    // highest index 4, and column 3 is above the count of 2.
    for (const char* missing : {"1.3.6.1.4.1.90417.50.24.9.2.0", "1.3.6.1.4.1.90417.50.24.9.2.5",
                                "1.3.6.1.4.1.90417.50.24.9.3.1"})
        EXPECT_EQ(Ask("ro", SNMP_MSG_GET, NullBinding(missing)).errstat, SNMP_ERR_NOSUCHNAME) << missing;
    // The walk goes on past the table: the built-ins after it are still found.
    EXPECT_EQ(Walk("1.3.6.1.4.1.90417.50.24.3.5.0", "1.3").size(), 8u);
}

TEST_F(RegistryTest, ObjectsRegisteredBeforeTheBuiltinsAreFoundAndAWalkMovesForward)
{
    // The bases are handed over in descending order, and the second sorts before the built-in
    // system group, so the walk is only right if the registry orders them itself.
    SNMPBaseObject_t bases[2] = {Base("1.3.6.1.4.1.90417.60", 0, 1, 1), Base("1.3.6.1.2.0.5", 2, 3, 1)};
    ASSERT_EQ(snmp_add_baseobjects(bases, 2), 0);
    SNMPColumn_t a = Column("1.3.6.1.4.1.90417.60.1", 200, 2, 0, 9, STANDARD, readOnly);
    SNMPColumn_t b = Column("1.3.6.1.2.0.5.1", 201, 2, 0, 9, STANDARD, readOnly);
    ASSERT_EQ(snmp_add_column(&a), 0);
    ASSERT_EQ(snmp_add_column(&b), 0);
    // Instances are index minus one whatever the lowest index is. Rows 2 and 3 of object 201 are
    // therefore instances 1 and 2, and rows 0 and 1 of object 200 are 0xFFFFFFFF (0 - 1 wraps) and
    // 0.
    fake.Int(201, 1, 1);
    fake.Int(201, 2, 2);
    fake.Int(200, 0xFFFFFFFF, 3);
    fake.Int(200, 0, 4);
    // Built-in scalars have names ending in index 0, which the same subtraction turns into
    // instance 0xFFFFFFFF.
    for (int v = 0; v <= 14; ++v)
        fake.Int(v, 0xFFFFFFFF, 1);  // values for every built-in
    std::vector<std::string> names = Walk("1.3", "1.3");
    // Two rows before the built-ins, 17 built-in names, and two rows after them.
    ASSERT_EQ(names.size(), 2u + 17u + 2u);
    EXPECT_EQ(names.front(), ".1.3.6.1.2.0.5.1.2");
    EXPECT_EQ(names[2], ".1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(names.back(), ".1.3.6.1.4.1.90417.60.1.1");
}

TEST_F(RegistryTest, RefusedBaseObjects)
{
    SNMPBaseObject_t eleven[11];
    // Siblings that do not overlap, so the number of objects is the only reason to refuse all
    // eleven.
    for (int i = 0; i < 11; ++i)
        eleven[i] = Base(("1.3.6.1.4.1.90417.70." + std::to_string(i)).c_str(), 0, 1, 1);
    SNMPBaseObject_t tooLong = Base("1.3", 0, 1, 1);
    // Only the length is out of range; the arcs themselves stay valid, so the refusal must come
    // from the check on OIDLen.
    tooLong.OIDLen = 129;
    // Each case breaks one rule. The last one does so because BER packs the first two arcs into
    // one number as 40 * first + second, which allows a first arc of at most 2.
    const struct {
        const char* name;
        SNMPBaseObject_t obj;
        unsigned count;
    } cases[] = {
        {"no objects", Base(kTable, 0, 1, 1), 0},
        {"OID longer than 128 arcs", tooLong, 1},
        {"lowest index above the highest", Base(kTable, 5, 4, 1), 1},
        {"negative index", Base(kTable, -1, 4, 1), 1},
        {"no columns", Base(kTable, 0, 1, 0), 1},
        {"too many columns", Base(kTable, 0, 1, SNMP_MAX_COLS_PER_BASE + 1), 1},
        {"inside the system group", Base("1.3.6.1.2.1.1.9", 0, 1, 1), 1},
        {"above the system group", Base("1.3.6.1.2.1", 0, 1, 1), 1},
        {"equal to a built-in", Base("1.3.6.1.4.1.90417.50.24.2", 0, 1, 1), 1},
        {"first arc not encodable", Base("3.1", 0, 1, 1), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snmp_add_baseobjects(&c.obj, c.count), 1) << c.name;
        // The fixture is not reset between cases, so this check also proves that the next case
        // starts from an unchanged registry.
        AssertBuiltinsOnly();
    }
    EXPECT_EQ(snmp_add_baseobjects(eleven, 11), 1);
    // The first object would be acceptable alone. It is a prefix of the second, and the whole
    // batch is refused, so nothing of it may remain.
    SNMPBaseObject_t overlapping[2] = {Base(kTable, 0, 1, 1), Base("1.3.6.1.4.1.90417.50.24.9.1", 0, 1, 1)};
    EXPECT_EQ(snmp_add_baseobjects(overlapping, 2), 1);
    AssertBuiltinsOnly();
    // Ten are accepted, and only once.
    ASSERT_EQ(snmp_add_baseobjects(eleven, 10), 0);
    EXPECT_EQ(snmp_registry_bases(), SNMP_BUILTIN_BASES + 10);
    // This OID is free and its ranges are valid; it is refused because base objects have already
    // been accepted once. The refused calls above did not use up that one chance.
    SNMPBaseObject_t again = Base(kTable, 0, 1, 1);
    EXPECT_EQ(snmp_add_baseobjects(&again, 1), 1);
}

TEST_F(RegistryTest, ARefusedColumnDropsEveryRegistration)
{
    // Each column is tried against a base with rows 1 to 2 and two columns, and differs from an
    // acceptable one in a single respect.
    const struct {
        const char* name;
        SNMPColumn_t col;
    } cases[] = {
        {"no base object", Column("1.3.6.1.4.1.90417.50.24.8.1", 1, 2, 0, 1, STANDARD, readOnly)},
        {"column 0", Column("1.3.6.1.4.1.90417.50.24.9.0", 1, 2, 0, 1, STANDARD, readOnly)},
        {"column above the base's count", Column("1.3.6.1.4.1.90417.50.24.9.3", 1, 2, 0, 1, STANDARD, readOnly)},
        {"counter type", Column("1.3.6.1.4.1.90417.50.24.9.1", 1, 0x41, 0, 1, STANDARD, readOnly)},
        {"object type 2", Column("1.3.6.1.4.1.90417.50.24.9.1", 1, 2, 0, 1, 2, readOnly)},
        {"range upside down", Column("1.3.6.1.4.1.90417.50.24.9.1", 1, 2, 5, 1, STANDARD, readOnly)},
        {"negative string length", Column("1.3.6.1.4.1.90417.50.24.9.1", 1, 4, -1, 5, STANDARD, readOnly)},
    };
    for (const auto& c : cases) {
        SNMPBaseObject_t b = Base(kTable, 1, 2, 2);
        // Registering the base again in every round works only because the refused column of the
        // round before removed it; base objects left in place would make this call return 1.
        ASSERT_EQ(snmp_add_baseobjects(&b, 1), 0) << c.name;
        // A valid column goes in first, so that the refusal has something to drop besides the
        // base.
        SNMPColumn_t good = Column("1.3.6.1.4.1.90417.50.24.9.2", 7, 2, 0, 9, STANDARD, readOnly);
        ASSERT_EQ(snmp_add_column(&good), 0);
        EXPECT_EQ(snmp_add_column(&c.col), 1) << c.name;
        AssertBuiltinsOnly();
        EXPECT_EQ(snmp_registry_vars(), SNMP_BUILTIN_VARS);
        // This name belonged to the accepted column, and it must no longer be found once another
        // column has been refused.
        EXPECT_EQ(Ask("ro", SNMP_MSG_GET, NullBinding("1.3.6.1.4.1.90417.50.24.9.2.1")).errstat, SNMP_ERR_NOSUCHNAME);
    }
    // Columns with no base objects registered are refused.
    SNMPColumn_t orphan = Column("1.3.6.1.4.1.90417.50.24.9.1", 1, 2, 0, 1, STANDARD, readOnly);
    // The last round left no base objects, so this otherwise valid column has nothing to belong
    // to.
    EXPECT_EQ(snmp_add_column(&orphan), 1);
}

TEST_F(RegistryTest, RegisteringAColumnAgainReusesItsVariable)
{
    SNMPBaseObject_t b = Base(kTable, 1, 2, 1);
    ASSERT_EQ(snmp_add_baseobjects(&b, 1), 0);
    SNMPColumn_t c = Column("1.3.6.1.4.1.90417.50.24.9.1", 7, 2, 0, 9, STANDARD, readOnly);
    // If each repeat took a new variable, the count would grow by 1000 instead of 1.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(snmp_add_column(&c), 0) << i;
    EXPECT_EQ(snmp_registry_vars(), SNMP_BUILTIN_VARS + 1);
}

TEST_F(RegistryTest, IndexColumnsAnswerTheIndexAndAreNeverWritable)
{
    SNMPBaseObject_t b = Base(kTable, 1, 3, 2);
    ASSERT_EQ(snmp_add_baseobjects(&b, 1), 0);
    // Declared readWrite on purpose: the Set below must be refused because the column is an index,
    // not because of its access type.
    SNMPColumn_t idx = Column("1.3.6.1.4.1.90417.50.24.9.1", 0, 2, 0, 0, TABLE_INDEX, readWrite);
    ASSERT_EQ(snmp_add_column(&idx), 0);
    SResponse r = Ask("ro", SNMP_MSG_GET, NullBinding("1.3.6.1.4.1.90417.50.24.9.1.3"));
    ASSERT_EQ(r.errstat, 0);
    EXPECT_EQ(r.bindings[0].type, ASN_INTEGER);
    EXPECT_EQ(Hex(r.bindings[0].value), "03");
    r = Ask("rw", SNMP_MSG_SET, IntBinding("1.3.6.1.4.1.90417.50.24.9.1.3", 2));
    EXPECT_EQ(r.errstat, SNMP_ERR_NOSUCHNAME);
    // Neither the Get nor the refused Set reached the subagent; the index comes from the requested
    // name alone.
    EXPECT_TRUE(fake.calls.empty());
    // The empty column slot 2 is skipped, and nothing follows the table.
    r = Ask("ro", SNMP_MSG_GETNEXT, NullBinding("1.3.6.1.4.1.90417.50.24.9.1.3"));
    EXPECT_EQ(r.errstat, SNMP_ERR_NOSUCHNAME);
}

TEST_F(RegistryTest, IntegerSetsAreCheckedAgainstTheRange)
{
    SNMPBaseObject_t b = Base(kTable, 1, 1, 1);
    ASSERT_EQ(snmp_add_baseobjects(&b, 1), 0);
    SNMPColumn_t c = Column("1.3.6.1.4.1.90417.50.24.9.1", 60, 2, -5, 5, STANDARD, readWrite);
    ASSERT_EQ(snmp_add_column(&c), 0);
    // -6 and 6 lie one step outside the range -5 to 5. The empty call list afterwards shows that
    // they are refused before the subagent is asked.
    for (int32_t v : {-6, 6, 0x7FFFFFFF})
        EXPECT_EQ(Ask("rw", SNMP_MSG_SET, IntBinding("1.3.6.1.4.1.90417.50.24.9.1.1", v)).errstat, SNMP_ERR_BADVALUE);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Ask("rw", SNMP_MSG_SET, IntBinding("1.3.6.1.4.1.90417.50.24.9.1.1", -5)).errstat, 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    // -5 is 0xFFFFFFFB, passed on as four octets with the lowest first; row 1 is instance 0.
    EXPECT_EQ(fake.calls[0], "SET 60 0 \xFB\xFF\xFF\xFF");
}

TEST_F(RegistryTest, HardwareFunctionDispatch)
{
    uint8_t buf[64];
    unsigned len = sizeof buf;
    const uint32_t idx[1] = {0};
    // Values 0 to 14 are the built-in objects, so 15 is the first number past the end.
    EXPECT_EQ(hardware_func(buf, &len, HW_GET, 15, idx), -1);  // beyond the table
    EXPECT_EQ(hardware_func(buf, &len, HW_GET, -1, idx), -1);
    EXPECT_EQ(hardware_func(buf, &len, 9, 0, idx), -1);  // unknown action
    EXPECT_EQ(hardware_func(buf, &len, HW_COMMIT, 0, idx), 0);
    EXPECT_EQ(hardware_func(buf, &len, HW_UNDO, 0, idx), 0);
    fake.Str(0, 0xFFFFFFFF, "d");
    // The length is the buffer's capacity on the way in and the value's size on the way out, so it
    // is set again before each call that matters.
    len = sizeof buf;
    // Index 0 reaches the fake as instance 0xFFFFFFFF, where the one-octet value was stored.
    EXPECT_EQ(hardware_func(buf, &len, HW_GET, 0, idx), 0);
    EXPECT_EQ(len, 1u);
}

}  // namespace
