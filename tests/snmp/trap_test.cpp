// Trap destinations and trap requests from the subagent, with the agent
// initialised on "lo" and real UDP receivers on port 162.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "snmp/agent/snmp_agent.h"
#include "tests/snmp/snmp_test_util.h"
#include "tests/support/harness.h"

using namespace snmp_test;

namespace {

// Builds a valid request that tests then damage one field at a time. The address count is taken
// from the list even if the list is longer than the record can hold.
SNMPSendTrapReqToAgent_t TrapRequest(int specific, const std::vector<std::string>& addrs)
{
    SNMPSendTrapReqToAgent_t t;
    memset(&t, 0, sizeof t);
    t.msgType = TRAP;
    const uint32_t ent[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24};
    memcpy(t.OID, ent, sizeof ent);
    t.OIDLen = 9;
    t.specific = specific;
    // Copies at most 16 characters. A shorter text keeps a terminator from the zeroed record,
    // while one of exactly 16 has none.
    for (size_t i = 0; i < addrs.size() && i < IPC_MAX_TRAP_ADDRS; ++i)
        memcpy(t.ipAddrList[i], addrs[i].data(), addrs[i].size() < 16 ? addrs[i].size() : 16);
    t.numIPAddr = static_cast<uint32_t>(addrs.size());
    return t;
}

// The Trap-PDU's fields after the message header.
struct STrap {
    std::string community;
    std::string enterprise;
    std::string agentAddr;
    int32_t generic = -1;
    int32_t specific = -1;
    int varbinds = -1;
};

// Reads the fields in the fixed order of a version 1 trap: enterprise, agent address, generic,
// specific, time stamp, bindings. The first field of the wrong type ends it with false.
bool DecodeTrap(const std::string& d, STrap* t)
{
    CBerReader dgram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    CBerReader msg(nullptr, 0), pdu(nullptr, 0), list(nullptr, 0);
    int32_t version;
    uint8_t comm[32];
    size_t clen;
    if (!dgram.ReadConstructed(ASN_SEQUENCE, &msg) || !msg.ReadInt(&version) || version != 0 ||
        !msg.ReadOctets(comm, sizeof comm, &clen) || !msg.ReadConstructed(SNMP_MSG_TRAP, &pdu))
        return false;
    t->community.assign(reinterpret_cast<char*>(comm), clen);
    uint32_t arcs[MAX_OID_LEN];
    unsigned n;
    uint8_t tag;
    const uint8_t* c;
    size_t len;
    if (!pdu.ReadOid(arcs, MAX_OID_LEN, &n) || !pdu.ReadElement(&tag, &c, &len) || tag != ASN_IPADDRESS || len != 4)
        return false;
    t->enterprise = OidText(std::vector<uint32_t>(arcs, arcs + n));
    t->agentAddr = Hex(std::string(reinterpret_cast<const char*>(c), 4));
    if (!pdu.ReadInt(&t->generic) || !pdu.ReadInt(&t->specific) || !pdu.ReadElement(&tag, &c, &len) ||
        tag != ASN_TIMETICKS || !pdu.ReadConstructed(ASN_SEQUENCE, &list))
        return false;
    // Tells only whether there are bindings at all; 1 stands for one or more.
    t->varbinds = list.AtEnd() ? 0 : 1;
    return true;
}

// The interface is chosen before the agent is initialised, and the shutdown after each test takes
// the trap destinations' agent down again, so the next test can initialise it afresh.
class TrapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        snmp_set_interface("lo");
        ASSERT_EQ(snmp_init_agent_with_port_and_ip(hardware_func, "ro", "rw", 0, "127.0.0.1"), 0);
    }
    void TearDown() override { snmp_agent_shutdown(); }

    CAgentSubagentHandler handler;
};

TEST_F(TrapTest, AnEleventhDestinationIsRefused)
{
    // The same address ten times over: duplicates are accepted, and each takes a place of its own.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(snmp_add_v1_trap_sess("127.0.0.1"), 0) << i;
    EXPECT_EQ(snmp_add_v1_trap_sess("127.0.0.1"), 1);
    EXPECT_EQ(snmp_num_trap_sess(), 10u);
    snmp_remove_all_trap_sess();
    EXPECT_EQ(snmp_num_trap_sess(), 0u);
}

TEST_F(TrapTest, DestinationTexts)
{
    const struct {
        const char* text;
        int rc;
    } cases[] = {
        {"127.0.0.1:tarnik", 0},
        {"127.0.0.1", 1},                      // no ':'
        {"0.0.0.0:tarnik", 1},                 // not a destination
        {"127.0.0.256:tarnik", 1},
        {"127.0.0:tarnik", 1},
        {"localhost:tarnik", 1},
        {"127.0.0.1:0123456789abcdef", 1},     // community of 16 characters
        {"127.0.0.1:0123456789abcde", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snmp_add_trap_sess(c.text, 0), c.rc) << c.text;
    EXPECT_EQ(snmp_num_trap_sess(), 2u);
    // Both accepted entries have this address but different communities; one call removes just one
    // of them.
    EXPECT_EQ(snmp_remove_trap_sess("127.0.0.1"), 0);
    EXPECT_EQ(snmp_num_trap_sess(), 1u);
}

TEST_F(TrapTest, ATrapRequestGoesToEveryValidAddressAndReplacesThePreviousOnes)
{
    sc_test::UdpSocket one, two;
    // Port 162 is below 1024, so binding it normally needs root or a private network namespace.
    ASSERT_TRUE(one.Bind("127.0.0.1", 162));
    ASSERT_TRUE(two.Bind("127.0.0.2", 162));
    // The second address has an octet above 255. It is left out, and the two good ones still get
    // their trap.
    handler.OnTrap(TrapRequest(5, {"127.0.0.1", "300.1.2.3", "127.0.0.2"}));
    EXPECT_EQ(snmp_num_trap_sess(), 2u);
    for (sc_test::UdpSocket* s : {&one, &two}) {
        std::string d;
        ASSERT_TRUE(s->Receive(&d, 2000));
        STrap t;
        ASSERT_TRUE(DecodeTrap(d, &t)) << Hex(d);
        EXPECT_EQ(t.community, NETMIBD_TRAP_COMMUNITY);
        EXPECT_EQ(t.enterprise, ".1.3.6.1.4.1.90417.50.24");
        EXPECT_EQ(t.agentAddr, "7F 00 00 01");
        // Generic trap 6 means enterprise-specific in SNMPv1, which is what makes the specific
        // number count.
        EXPECT_EQ(t.generic, 6);
        EXPECT_EQ(t.specific, 5);
        EXPECT_EQ(t.varbinds, 0);
    }
    // The loop above took the first trap from both sockets, so whatever arrives now belongs to
    // this request. The first address is no longer listed and must stay silent.
    handler.OnTrap(TrapRequest(6, {"127.0.0.2"}));
    EXPECT_EQ(snmp_num_trap_sess(), 1u);
    std::string d;
    ASSERT_TRUE(two.Receive(&d, 2000));
    EXPECT_FALSE(one.Receive(&d, 200));
}

TEST_F(TrapTest, BadTrapRequestsSendNothingAndKeepTheDestinations)
{
    sc_test::UdpSocket one;
    ASSERT_TRUE(one.Bind("127.0.0.1", 162));
    // Sets up one destination and takes its trap off the socket, so that later silence and a count
    // of 1 can be traced to the bad requests.
    handler.OnTrap(TrapRequest(5, {"127.0.0.1"}));
    std::string d;
    ASSERT_TRUE(one.Receive(&d, 2000));

    SNMPSendTrapReqToAgent_t none = TrapRequest(1, {});
    SNMPSendTrapReqToAgent_t many = TrapRequest(2, {"127.0.0.1"});
    many.numIPAddr = 11;
    SNMPSendTrapReqToAgent_t huge = TrapRequest(3, {"127.0.0.1"});
    huge.numIPAddr = 0xFFFFFFFF;
    SNMPSendTrapReqToAgent_t longOid = TrapRequest(4, {"127.0.0.1"});
    longOid.OIDLen = 129;
    // An OID needs at least two arcs to be encoded, since BER joins the first two; for the same
    // reason a first arc of 7 cannot be encoded.
    SNMPSendTrapReqToAgent_t shortOid = TrapRequest(4, {"127.0.0.1"});
    shortOid.OIDLen = 1;
    SNMPSendTrapReqToAgent_t badArc = TrapRequest(4, {"127.0.0.1"});
    badArc.OID[0] = 7;
    for (const SNMPSendTrapReqToAgent_t* t : {&none, &many, &huge, &longOid, &shortOid, &badArc})
        handler.OnTrap(*t);
    EXPECT_FALSE(one.Receive(&d, 200));
    EXPECT_EQ(snmp_num_trap_sess(), 1u);

    // A full 16-byte address field has no terminator and is still bounded.
    SNMPSendTrapReqToAgent_t full = TrapRequest(8, {"127.000.000.0011"});
    handler.OnTrap(full);
    EXPECT_EQ(snmp_num_trap_sess(), 0u);
}

TEST(TrapSessions, StartingAndStoppingTheAgentClosesNoOtherDescriptor)
{
    // Unused destination slots once held descriptor 0 and were "closed".
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    // Puts an open pipe end on descriptor 0, so that a stray close(0) can be detected whatever the
    // test's standard input was.
    ASSERT_GE(dup2(fds[0], 0), 0);
    snmp_remove_all_trap_sess();
    snmp_set_interface("lo");
    ASSERT_EQ(snmp_init_agent_with_port_and_ip(hardware_func, "ro", "rw", 0, "127.0.0.1"), 0);
    snmp_agent_shutdown();
    // F_GETFD fails on a closed descriptor, so any other answer shows that descriptor 0 survived.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

TEST(TrapSessions, RefusedBeforeTheAgentIsInitialised)
{
    // The answer is -1 here, not the 1 given for a refused destination. The agent must not be
    // running, which holds because the other tests shut it down.
    EXPECT_EQ(snmp_add_v1_trap_sess("127.0.0.1"), -1);
}

}  // namespace
