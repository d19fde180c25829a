// One datagram in, at most one datagram out: decoding, community checks,
// request handling against the built-in registry and the response's bytes.
#include <gtest/gtest.h>

#include "snmp/agent/snmp_agent.h"
#include "snmp/agent/snmp_pdu.h"
#include "tests/snmp/snmp_test_util.h"

using namespace snmp_test;

namespace {

const uint32_t kScalar = 0xFFFFFFFFu;  // instance .0 arrives as index 0 minus 1

// These tests hand datagrams straight to Process, with no socket and no second program. The fake
// takes the subagent's place: it answers by object and instance and writes each request into
// calls, so a test can also prove that the subagent was not asked.
class PduTest : public ::testing::Test {
protected:
    // The objects stand for sysDescr (0), sysName (2), sysLocation (3) and the card's names ending
    // in .2.1.0 (4) and .2.3.0 (6). After ResetAgent the communities are "ro" and "rw".
    void SetUp() override
    {
        ResetAgent(&fake);
        fake.Str(0, kScalar, "descr");
        fake.Str(2, kScalar, "card-a");
        fake.Str(3, kScalar, "rack 4");
        fake.Str(4, kScalar, "kivet card");
        fake.Int(6, kScalar, 3);
    }

    // For requests that must be answered. ASSERT can't be used in a function that returns a value,
    // so after a drop the test goes on with an SResponse that was never filled.
    SResponse Ask(const std::string& community, uint8_t type, const std::vector<SBinding>& b, int32_t reqid = 77)
    {
        std::string out;
        SResponse r;
        EXPECT_TRUE(Process(BuildRequest(0, community, type, reqid, b), &out)) << "dropped";
        EXPECT_TRUE(Decode(out, &r)) << Hex(out);
        return r;
    }

    // True when Process produced no answer. That differs from an answer with an error status,
    // which counts as answered.
    bool Dropped(const std::string& datagram)
    {
        std::string out;
        return !Process(datagram, &out);
    }

    SFakeSubagent fake;
};

TEST_F(PduTest, GetSysNameExactBytesAndTheSubagentSeesInstanceAllOnes)
{
    std::string req = BuildRequest(0, "ro", SNMP_MSG_GET, 1, {NullBinding("1.3.6.1.2.1.1.5.0")});
    std::string out;
    ASSERT_TRUE(Process(req, &out));
    // SEQUENCE and PDU lengths take the long form 82 hh ll even when they are small, while plain
    // values use one byte. Here 2E is 46 bytes after the header: 3 for the version, 4 for the
    // community, 4 for the PDU header and 35 (23 hex) for its content.
    EXPECT_EQ(Hex(out), "30 82 00 2E 02 01 00 04 02 72 6F A2 82 00 23 02 01 01 02 01 00 02 01 00 30 82 00 16 30 82 "
                        "00 12 06 08 2B 06 01 02 01 01 05 00 04 06 63 61 72 64 2D 61");
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "GET 2 4294967295");
}

TEST_F(PduTest, RequestIdsAreEchoedAsSignedIntegers)
{
    // The values sit where the encoded length or the sign changes: 127 fits one byte, 128 needs a
    // leading zero byte, and the last two must come back negative.
    for (int32_t id : {0, 1, 127, 128, 0x7FFFFFFF, -1, static_cast<int32_t>(0x80000000u)}) {
        SResponse r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.2.1.1.5.0")}, id);
        EXPECT_EQ(r.reqid, id);
        EXPECT_EQ(r.pduType, SNMP_MSG_RESPONSE);
        EXPECT_EQ(r.community, "ro");
    }
}

TEST_F(PduTest, BuiltinValuesWithoutTheSubagent)
{
    SResponse r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.2.1.1.2.0")});
    ASSERT_EQ(r.errstat, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].type, ASN_OBJECT_ID);
    // Arcs are written in base 128 with the top bit set on all but the last byte: 8072 is 63 * 128
    // + 8, so BF 08, and 255 is 81 7F. The leading 1.3 shares the byte 2B.
    EXPECT_EQ(Hex(r.bindings[0].value), "2B 06 01 04 01 BF 08 03 02 81 7F");
    // The uptime depends on the moment of the call, so only its type is checked.
    r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.2.1.1.3.0")});
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].type, ASN_TIMETICKS);
    EXPECT_TRUE(fake.calls.empty());
}

// When errstat is not 0, answerName is null and must not be read. The loop then compares the
// answer with the request instead.
struct SNameCase {
    const char* request;
    uint8_t type;
    int errstat;
    const char* answerName;  // on success
};

TEST_F(PduTest, GetAndGetNextResolution)
{
    // GET needs the exact instance, and a scalar has just .0. GETNEXT wants the first instance
    // that sorts after the name, whether or not that name exists: 1.3.6.1.2.1.1.5 leads to its own
    // .0, 0.0 to the very first object, and a name past the last object to noSuchName.
    const SNameCase cases[] = {
        {"1.3.6.1.2.1.1.5", SNMP_MSG_GET, SNMP_ERR_NOSUCHNAME, nullptr},    // no index
        {"1.3.6.1.2.1.1.5.1", SNMP_MSG_GET, SNMP_ERR_NOSUCHNAME, nullptr},  // index out of range
        {"1.3.6.1.2.1.1.5.0.0", SNMP_MSG_GET, SNMP_ERR_NOSUCHNAME, nullptr},
        {"1.3.6.1.2.1.1.7.0", SNMP_MSG_GET, SNMP_ERR_NOSUCHNAME, nullptr},
        {"1.3.6.1.2.1.1.0.0", SNMP_MSG_GET, SNMP_ERR_NOSUCHNAME, nullptr},
        {"1.3.6.1.4.1.90417.50.24.2.3.0", SNMP_MSG_GET, 0, "1.3.6.1.4.1.90417.50.24.2.3.0"},
        {"1.3.6.1.2.1.1", SNMP_MSG_GETNEXT, 0, "1.3.6.1.2.1.1.1.0"},
        {"1.3.6.1.2", SNMP_MSG_GETNEXT, 0, "1.3.6.1.2.1.1.1.0"},
        {"0.0", SNMP_MSG_GETNEXT, 0, "1.3.6.1.2.1.1.1.0"},
        {"1.3.6.1.2.1.1.6.0", SNMP_MSG_GETNEXT, 0, "1.3.6.1.4.1.90417.50.24.2.1.0"},
        {"1.3.6.1.2.1.1.5", SNMP_MSG_GETNEXT, 0, "1.3.6.1.2.1.1.5.0"},
        {"1.3.6.1.2.1.1.4.0", SNMP_MSG_GETNEXT, 0, "1.3.6.1.2.1.1.5.0"},
        {"1.3.6.1.2.1.1.9", SNMP_MSG_GETNEXT, 0, "1.3.6.1.4.1.90417.50.24.2.1.0"},
        {"1.3.6.1.4.1.90417.50.24.3.5.0", SNMP_MSG_GETNEXT, SNMP_ERR_NOSUCHNAME, nullptr},  // the last one
        {"1.3.6.1.5", SNMP_MSG_GETNEXT, SNMP_ERR_NOSUCHNAME, nullptr},
    };
    fake.Int(14, kScalar, 9);
    for (const SNameCase& c : cases) {
        SResponse r = Ask("ro", c.type, {NullBinding(c.request)});
        EXPECT_EQ(r.errstat, c.errstat) << c.request;
        ASSERT_EQ(r.bindings.size(), 1u) << c.request;
        if (c.errstat != 0) {
            // Error indexes count bindings from 1, and 0 means that no binding is to blame.
            EXPECT_EQ(r.errindex, 1) << c.request;
            // The binding comes back as it arrived.
            EXPECT_EQ(OidText(r.bindings[0].name), OidText(Oid(c.request)));
            EXPECT_EQ(r.bindings[0].type, ASN_NULL);
        } else {
            EXPECT_EQ(r.errindex, 0);
            EXPECT_EQ(OidText(r.bindings[0].name), OidText(Oid(c.answerName))) << c.request;
        }
    }
}

TEST_F(PduTest, SubagentErrorsMapToErrorStatus)
{
    // Just two subagent codes have a meaning of their own. Other codes, whether positive like 7 or
    // negative like -3, become genErr.
    const struct {
        int subagentError;
        int errstat;
    } cases[] = {{-1, SNMP_ERR_NOSUCHNAME}, {-2, SNMP_ERR_BADVALUE}, {7, SNMP_ERR_GENERR}, {-3, SNMP_ERR_GENERR}};
    for (const auto& c : cases) {
        fake.Error(2, kScalar, c.subagentError);
        SResponse r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.2.1.1.5.0")});
        EXPECT_EQ(r.errstat, c.errstat) << c.subagentError;
        EXPECT_EQ(r.errindex, 1);
    }
}

TEST_F(PduTest, AnIntegerAnswerThatIsNotFourBytesIsGenErr)
{
    // Object 6 is an INTEGER, and the fake now answers with two bytes. The agent checks the length
    // and does not pass on a number made from too little data.
    fake.Str(6, kScalar, "ab");
    SResponse r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.4.1.90417.50.24.2.3.0")});
    EXPECT_EQ(r.errstat, SNMP_ERR_GENERR);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].type, ASN_NULL);
}

TEST_F(PduTest, GetNextSkipsInstancesThatCannotBeReadForAnotherReason)
{
    // A GET of this object would report genErr. GETNEXT passes over it instead and goes on to the
    // next readable name, so one broken object does not end a walk.
    fake.Error(3, kScalar, 7);  // sysLocation: genErr
    SResponse r = Ask("ro", SNMP_MSG_GETNEXT, {NullBinding("1.3.6.1.2.1.1.5.0")});
    EXPECT_EQ(r.errstat, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(OidText(r.bindings[0].name), ".1.3.6.1.4.1.90417.50.24.2.1.0");
    EXPECT_EQ(r.bindings[0].value, "kivet card");
}

TEST_F(PduTest, SetResults)
{
    // The checks come from the registry: an unknown or read-only object gives noSuchName, a wrong
    // type or length gives badValue. TIMETICKS is a type the decoder accepts, so the sysUpTime row
    // does reach the read-only check.
    const struct {
        const char* name;
        SBinding binding;
        int errstat;
    } cases[] = {
        {"sysName to 32 characters", StrBinding("1.3.6.1.2.1.1.5.0", std::string(32, 'n')), 0},
        {"sysName to 33 characters", StrBinding("1.3.6.1.2.1.1.5.0", std::string(33, 'n')), SNMP_ERR_BADVALUE},
        {"sysName to an INTEGER", IntBinding("1.3.6.1.2.1.1.5.0", 5), SNMP_ERR_BADVALUE},
        {"sysDescr", StrBinding("1.3.6.1.2.1.1.1.0", "x"), SNMP_ERR_NOSUCHNAME},
        {"software major (read-only)", IntBinding("1.3.6.1.4.1.90417.50.24.2.3.0", 5), SNMP_ERR_NOSUCHNAME},
        {"sysUpTime", {Oid("1.3.6.1.2.1.1.3.0"), ASN_TIMETICKS, "\x05"}, SNMP_ERR_NOSUCHNAME},
        {"no such object", StrBinding("1.3.6.1.2.1.1.9.0", "x"), SNMP_ERR_NOSUCHNAME},
    };
    for (const auto& c : cases) {
        // Clearing the list per case lets the count below tell whether this very SET was passed
        // on.
        fake.calls.clear();
        SResponse r = Ask("rw", SNMP_MSG_SET, {c.binding});
        EXPECT_EQ(r.errstat, c.errstat) << c.name;
        ASSERT_EQ(r.bindings.size(), 1u) << c.name;
        // Success or not, the answer names the binding and its value as sent.
        EXPECT_EQ(r.bindings[0].type, c.binding.type) << c.name;
        EXPECT_EQ(r.bindings[0].value, c.binding.value) << c.name;
        ASSERT_EQ(fake.calls.size(), c.errstat == 0 ? 1u : 0u) << c.name;
        if (c.errstat == 0) {
            // The one case that succeeds writes sysName, hence the fixed object number 2.
            EXPECT_EQ(fake.calls[0], "SET 2 4294967295 " + c.binding.value);
        }
    }
}

TEST_F(PduTest, SetErrorFromTheSubagentKeepsTheBindingAsItArrived)
{
    // Unlike the refusals in SetResults, this one comes from the subagent after the agent's own
    // checks have passed.
    fake.Error(2, kScalar, -2);
    SResponse r = Ask("rw", SNMP_MSG_SET, {StrBinding("1.3.6.1.2.1.1.5.0", "abc")});
    EXPECT_EQ(r.errstat, SNMP_ERR_BADVALUE);
    EXPECT_EQ(r.errindex, 1);
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].value, "abc");
}

TEST_F(PduTest, TooBigAnswers)
{
    // Two bindings already lead to tooBig, though both are short. Such an answer has an empty
    // binding list, so there is nothing for an error index to point at.
    SResponse r = Ask("ro", SNMP_MSG_GET, {NullBinding("1.3.6.1.2.1.1.5.0"), NullBinding("1.3.6.1.2.1.1.6.0")});
    EXPECT_EQ(r.errstat, SNMP_ERR_TOOBIG);
    EXPECT_EQ(r.errindex, 0);
    EXPECT_TRUE(r.bindings.empty());
    // 300 characters give tooBig where 33 gave badValue, so the size is judged before the object's
    // own limit.
    r = Ask("rw", SNMP_MSG_SET, {StrBinding("1.3.6.1.2.1.1.5.0", std::string(300, 'x'))});
    EXPECT_EQ(r.errstat, SNMP_ERR_TOOBIG);
    EXPECT_TRUE(r.bindings.empty());
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PduTest, CommunitiesPerRequestType)
{
    // The read-write community may also read, but the read-only one may not write. The comparison
    // is exact: a prefix, a longer string and different case all fail.
    const struct {
        const char* community;
        uint8_t type;
        bool answered;
    } cases[] = {
        {"ro", SNMP_MSG_GET, true},          {"rw", SNMP_MSG_GET, true},
        {"ro", SNMP_MSG_GETNEXT, true},      {"rw", SNMP_MSG_GETNEXT, true},
        {"ro", SNMP_MSG_SET, false},         {"rw", SNMP_MSG_SET, true},
        {"r", SNMP_MSG_GET, false},          {"rox", SNMP_MSG_GET, false},
        {"RO", SNMP_MSG_GET, false},         {"", SNMP_MSG_GET, false},
        // Answers and traps arriving here are never answered in turn.
        {"ro", SNMP_MSG_RESPONSE, false},    {"rw", SNMP_MSG_RESPONSE, false},
        {"rw", SNMP_MSG_TRAP, false},        {"rw", 0xA5, false},
    };
    for (const auto& c : cases) {
        std::string out;
        // The same string binding goes with each type, since a GET or GETNEXT is answered whatever
        // value it carries.
        std::string req = BuildRequest(0, c.community, c.type, 5, {StrBinding("1.3.6.1.2.1.1.5.0", "z")});
        EXPECT_EQ(Process(req, &out), c.answered) << c.community << " " << int(c.type);
    }
}

TEST_F(PduTest, AnEmptyCommunityNeverMatchesEvenAnEmptySlot)
{
    // Storing an empty string is allowed, but it matches no request, not even one with an empty
    // community. It closes read-only access and does not open it to everyone.
    ASSERT_EQ(snmp_set_readonly_string(""), 0);
    EXPECT_TRUE(Dropped(BuildRequest(0, "", SNMP_MSG_GET, 5, {NullBinding("1.3.6.1.2.1.1.5.0")})));
    // The longest community is 15 characters. A longer one is refused and not shortened.
    EXPECT_EQ(snmp_set_readonly_string("0123456789abcdef"), -1);  // 16 characters
    ASSERT_EQ(snmp_set_readonly_string("0123456789abcde"), 0);
    std::string out;
    EXPECT_TRUE(Process(BuildRequest(0, "0123456789abcde", SNMP_MSG_GET, 5, {NullBinding("1.3.6.1.2.1.1.5.0")}), &out));
    // The first 15 characters equal the stored string, so a comparison that stopped there would
    // wrongly accept this request.
    EXPECT_TRUE(Dropped(BuildRequest(0, "0123456789abcdef", SNMP_MSG_GET, 5, {NullBinding("1.3.6.1.2.1.1.5.0")})));
}

TEST_F(PduTest, OtherVersionsAreDropped)
{
    // Set to 0 first, so that the -14 below must come from this datagram and not from an earlier
    // test.
    snmp_set_session_errno(0);
    EXPECT_TRUE(Dropped(BuildRequest(1, "ro", SNMP_MSG_GET, 5, {NullBinding("1.3.6.1.2.1.1.5.0")})));
    EXPECT_EQ(snmp_get_session_errno(), -14);
    EXPECT_TRUE(Dropped(BuildRequest(3, "ro", SNMP_MSG_GET, 5, {NullBinding("1.3.6.1.2.1.1.5.0")})));
}

TEST_F(PduTest, ValueTypesOutsideTheSubsetAreDropped)
{
    // The community may write and sysName is writable, so the type alone causes the drop. A known
    // but unsuitable type, such as INTEGER for sysName, is answered with badValue instead. The
    // casts give the list a single element type.
    for (uint8_t type : {ASN_COUNTER, ASN_GAUGE, ASN_IPADDRESS, ASN_OBJECT_ID, uint8_t(0x80), uint8_t(0x30)}) {
        EXPECT_TRUE(Dropped(BuildRequest(0, "rw", SNMP_MSG_SET, 5, {{Oid("1.3.6.1.2.1.1.5.0"), type, "\x01\x02\x03\x04"}})))
            << int(type);
    }
    // NULL with content, INTEGER without.
    EXPECT_TRUE(Dropped(BuildRequest(0, "ro", SNMP_MSG_GET, 5, {{Oid("1.3.6.1.2.1.1.5.0"), ASN_NULL, "x"}})));
    EXPECT_TRUE(Dropped(BuildRequest(0, "rw", SNMP_MSG_SET, 5, {{Oid("1.3.6.1.2.1.1.5.0"), ASN_INTEGER, ""}})));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PduTest, NamesOfMoreThan128ArcsAreDropped)
{
    // The name starts with 1.3 because BER packs the first two arcs into one number and allows 0
    // to 2 for the first. One arc fewer, tried below, is still accepted.
    std::vector<uint32_t> name(129, 1);
    name[0] = 1;
    name[1] = 3;
    EXPECT_TRUE(Dropped(BuildRequest(0, "ro", SNMP_MSG_GETNEXT, 5, {{name, ASN_NULL, ""}})));
    name.resize(128);
    std::string out;
    EXPECT_TRUE(Process(BuildRequest(0, "ro", SNMP_MSG_GETNEXT, 5, {{name, ASN_NULL, ""}}), &out));
}

TEST_F(PduTest, EveryCutOffDatagramIsDropped)
{
    // This request id needs four bytes, so some of the cuts fall inside a number and not just
    // between fields.
    std::string req = BuildRequest(0, "ro", SNMP_MSG_GET, 0x1234567, {NullBinding("1.3.6.1.2.1.1.5.0")});
    for (size_t n = 0; n < req.size(); ++n)
        EXPECT_TRUE(Dropped(req.substr(0, n))) << n;
    // And one whose every SEQUENCE length is one too long.
    std::string bad = req;
    bad[3] = static_cast<char>(bad[3] + 1);
    EXPECT_TRUE(Dropped(bad));
    std::string out;
    // The whole request is accepted, so the drops above come from the damage and not from the
    // request itself.
    EXPECT_TRUE(Process(req, &out));
}

TEST_F(PduTest, AnEmptyBindingListIsAnsweredEmpty)
{
    // A list without bindings is no error. The answer keeps status 0 and nothing is fetched.
    SResponse r = Ask("ro", SNMP_MSG_GET, {});
    EXPECT_EQ(r.errstat, 0);
    EXPECT_TRUE(r.bindings.empty());
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PduTest, TrapMessageBytes)
{
    // The braces set all fields to zero first. Community and enterprise carry their own lengths,
    // and the enterprise length counts arcs, not bytes: 7 here, although 28 bytes are copied.
    mini_pdu_s pdu{};
    pdu.version = 0;
    pdu.command = SNMP_MSG_TRAP;
    memcpy(pdu.community, "tarnik", 6);
    pdu.community_len = 6;
    const uint32_t ent[] = {1, 3, 6, 1, 4, 1, 90417};
    memcpy(pdu.enterprise, ent, sizeof ent);
    pdu.enterprise_length = 7;
    const uint8_t addr[4] = {192, 0, 2, 1};
    memcpy(pdu.agent_addr, addr, 4);
    // Type 6 is SNMPv1's enterpriseSpecific, for which the specific number carries the actual
    // meaning.
    pdu.trap_type = 6;
    pdu.specific_type = 5;
    // 150 is 96 hex with its top bit set. It is written as 00 96 so that it can't be read as
    // negative.
    pdu.time = 150;
    uint8_t out[SNMP_MAX_MSG];
    size_t len = 0;
    ASSERT_TRUE(snmp_parse_outgoing(&pdu, out, sizeof out, &len));
    // The enterprise arc 90417 becomes 85 C2 31, that is 5 * 16384 + 66 * 128 + 49. The final 30
    // 82 00 00 is the binding list, which is present even when empty.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), len)),
              "30 82 00 2D 02 01 00 04 06 74 61 72 6E 69 6B A4 82 00 1E 06 08 2B 06 01 04 01 85 C2 31 40 04 C0 00 "
              "02 01 02 01 06 02 01 05 43 02 00 96 30 82 00 00");
    pdu.version = 1;  // traps are SNMPv1 only
    EXPECT_FALSE(snmp_parse_outgoing(&pdu, out, sizeof out, &len));
}

TEST(SnmpErrorMapping, SetResultsBecomeVersionOneErrorStatus)
{
    // SNMPv1 error statuses end at 5, so the codes 6 to 18 must be folded into them. Each of these
    // codes stands in exactly one of the three lists.
    const int noSuch[] = {6, 11, 16, 17, 18};
    const int bad[] = {7, 8, 9, 10, 12};
    const int gen[] = {13, 14, 15};
    for (int r : noSuch)
        EXPECT_EQ(snmp_map_set_error(r), SNMP_ERR_NOSUCHNAME) << r;
    for (int r : bad)
        EXPECT_EQ(snmp_map_set_error(r), SNMP_ERR_BADVALUE) << r;
    for (int r : gen)
        EXPECT_EQ(snmp_map_set_error(r), SNMP_ERR_GENERR) << r;
    // Codes that SNMPv1 already knows pass through unchanged.
    for (int r : {0, 1, 2, 3, 5})
        EXPECT_EQ(snmp_map_set_error(r), r);
}

TEST(SnmpUptime, HundredthsFromAMonotonicStart)
{
    // From 100.9 s to 102.4 s is 1.5 s, or 150 hundredths. The nanoseconds of the later time are
    // the smaller ones, so the subtraction has to borrow from the seconds.
    timespec start = {100, 900000000};
    timespec now = {102, 400000000};
    EXPECT_EQ(snmp_uptime_between(start, now), 150u);
    timespec same = start;
    EXPECT_EQ(snmp_uptime_between(start, same), 0u);
    // 42949673 seconds are 4294967300 hundredths, 4 more than 32 bits can count, so the expected
    // uptime is 4.
    timespec later = {100 + 42949673, 900000000};  // wraps the 32-bit counter
    EXPECT_EQ(snmp_uptime_between(start, later), static_cast<uint32_t>(4294967300ull));
}

}  // namespace
