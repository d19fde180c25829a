// netmibd as a program, with the stand-in subagent snmpsub and Debian's own
// SNMP clients and trap receiver, all in this test's network namespace. A
// veth pair gives the agent an interface with an address for its traps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/snmp/snmp_test_util.h"
#include "tests/support/harness.h"

namespace {

// SetUp puts this address on kIface before netmibd starts. The trap test looks for it inside the
// PDU, although the packets themselves go to 127.0.0.1.
const char* const kAgentAddr = "192.0.2.1";  // documentation range, inside this namespace only
const char* const kIface = "snmp0";
// Both strings must match the commstr line in kTable, because the agent takes its communities from
// the subagent. StartBoth spells them out once more in the line it waits for.
const char* const kRo = "pubro";
const char* const kRw = "privrw";

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string IpTool()
{
    return Exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
}

// A value line holds an object number, an instance, a type and the data, which may contain spaces.
// Instance -1 marks a scalar and appears as 4294967295 in the subagent's output. Object 100 fills
// column 2 of the table with instances counted from 0, so the name ending in .9.2.2 reads instance
// 1, "in two". Column 1 needs no value lines, as it answers with the row's index.
const char* const kTable =
    "value 0 -1 str Kivet system controller\n"
    "value 1 -1 str ops desk\n"
    "value 2 -1 str card-a\n"
    "value 3 -1 str rack 4\n"
    "value 4 -1 str SC-3G\n"
    "value 5 -1 str 2026-12-01\n"
    "value 6 -1 int 3\n"
    "value 7 -1 int 1\n"
    "value 8 -1 int 0\n"
    "value 9 -1 str b88\n"
    "value 10 -1 str flash\n"
    "value 11 -1 str SN0042\n"
    "value 12 -1 str kv3g\n"
    "value 13 -1 str B\n"
    "value 14 -1 int 12\n"
    "commstr pubro privrw\n"
    "base 1.3.6.1.4.1.90417.50.24.9 1 3 2\n"
    "column 1.3.6.1.4.1.90417.50.24.9.1 0 int 0 0 index ro\n"
    "column 1.3.6.1.4.1.90417.50.24.9.2 100 str 0 20 std rw\n"
    "value 100 0 str in one\n"
    "value 100 1 str in two\n"
    "value 100 2 str in three\n";

class NetmibdTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so no program is started
    // on a half-built network.
    void SetUp() override
    {
        if (!Exists("/usr/bin/snmpget") || !Exists("/usr/sbin/snmptrapd"))
            GTEST_SKIP() << "Debian's snmp and snmptrapd packages are not installed";
        ASSERT_TRUE(Ip({"link", "add", kIface, "type", "veth", "peer", "name", "snmp1"}));
        ASSERT_TRUE(Ip({"addr", "add", std::string(kAgentAddr) + "/24", "dev", kIface}));
        ASSERT_TRUE(Ip({"link", "set", kIface, "up"}));
        // The peer has to be up as well: a veth end has no carrier while the other end is down.
        ASSERT_TRUE(Ip({"link", "set", "snmp1", "up"}));
        root.WriteFile("snmpsub/table.txt", kTable);
        // An empty configuration, found through SNMPCONFPATH below, keeps settings of the host or
        // the user from changing how the clients behave.
        root.WriteFile("snmpclient/snmp.conf", "");
        clientEnv = {"SNMP_PERSISTENT_DIR=" + root.Path() + "/snmpclient", "SNMPCONFPATH=" + root.Path() + "/snmpclient",
                     "HOME=" + root.Path()};
    }

    bool Ip(const std::vector<std::string>& args)
    {
        std::string out;
        int code = -1;
        return sc_test::RunProgram(IpTool(), args, "", 10000, &out, &code) && code == 0;
    }

    // The piped stdin is what Tell writes to later. Waiting for "listening" means that an agent
    // started next finds the subagent ready. A failed ASSERT leaves this helper but not the test
    // that called it.
    void StartSubagent(const std::vector<std::string>& extra = {})
    {
        sc_test::Child::Options o;
        o.pipeStdin = true;
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"--table", root.Path() + "/snmpsub/table.txt"});
        ASSERT_TRUE(sub.Start(sc_test::BinPath("snmpsub"), args, o));
        ASSERT_TRUE(sub.WaitFor("listening", 5000)) << sub.Output();
    }

    // Returns without waiting for a connection, so that a test can also start the agent before
    // there is a subagent.
    void StartAgent()
    {
        ASSERT_TRUE(agent.Start(sc_test::BinPath("netmibd"), {"--root", root.Path(), "--interface", kIface}));
    }

    // Until COMMSTR has arrived the agent still uses its default communities and would drop
    // requests made with kRo or kRw. Waiting for that line and then for "Connected" lets a test
    // send requests at once.
    void StartBoth(const std::vector<std::string>& subagentOptions = {})
    {
        StartSubagent(subagentOptions);
        StartAgent();
        ASSERT_TRUE(sub.WaitFor("COMMSTR ro=pubro rw=privrw", 10000)) << sub.Output() << agent.Output();
        ASSERT_TRUE(agent.WaitFor("Connected", 5000)) << agent.Output();
    }

    // Passing an empty expect sends the line without waiting. The awaited text is the subagent's
    // own output, so what the agent makes of the command needs a separate wait.
    void Tell(const std::string& line, const std::string& expect)
    {
        ASSERT_TRUE(sub.WriteStdin(line + "\n"));
        if (!expect.empty()) {
            ASSERT_TRUE(sub.WaitFor(expect, 5000)) << line << "\n" << sub.Output();
        }
    }

    // Runs one of Debian's clients: true when it exited 0.
    bool Client(const char* tool, const char* community, const std::vector<std::string>& rest, std::string* pOut)
    {
        // With -m "" and -On names stay numeric, so the expected lines don't depend on installed
        // MIB files. With -r 0 and -t 1 a dropped request is sent once and ends in "Timeout" after
        // one second.
        std::vector<std::string> args = {"-v1", "-c", community, "-m", "", "-On", "-r", "0", "-t", "1", "127.0.0.1"};
        args.insert(args.end(), rest.begin(), rest.end());
        int code = -1;
        bool ran = sc_test::RunProgram(std::string("/usr/bin/") + tool, args, "", 20000, pOut, &code, clientEnv);
        return ran && code == 0;
    }

    // Members are destroyed in reverse order, so both Child objects go before the root directory
    // whose paths their programs were given.
    sc_test::CardRoot root;
    sc_test::Child sub;
    sc_test::Child agent;
    std::vector<std::string> clientEnv;
};

TEST_F(NetmibdTest, GetAndGetNextOfTheSystemGroupAndTheCardObjects)
{
    StartBoth();
    std::string out;
    ASSERT_TRUE(Client("snmpget", kRo,
                       {".1.3.6.1.2.1.1.1.0"}, &out)) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING: \"Kivet system controller\""), std::string::npos) << out;
    // Each line is searched for as a substring. The uptime entry stops at the opening bracket
    // because the number after it changes from run to run. The object identifier in the first
    // entry has no row in kTable: the agent supplies it itself.
    const struct {
        const char* oid;
        const char* line;
    } gets[] = {
        {".1.3.6.1.2.1.1.2.0", ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.8072.3.2.255"},
        {".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.3.0 = Timeticks: ("},
        {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.5.0 = STRING: \"card-a\""},
        {".1.3.6.1.4.1.90417.50.24.2.1.0", ".1.3.6.1.4.1.90417.50.24.2.1.0 = STRING: \"SC-3G\""},
        {".1.3.6.1.4.1.90417.50.24.2.3.0", ".1.3.6.1.4.1.90417.50.24.2.3.0 = INTEGER: 3"},
        {".1.3.6.1.4.1.90417.50.24.3.5.0", ".1.3.6.1.4.1.90417.50.24.3.5.0 = INTEGER: 12"},
    };
    for (const auto& g : gets) {
        ASSERT_TRUE(Client("snmpget", kRw, {g.oid}, &out)) << out;
        EXPECT_NE(out.find(g.line), std::string::npos) << out;
    }
    // The last GET above was for the name ending in .3.5.0, which is object 14. This shows that
    // its 12 was fetched from the subagent.
    EXPECT_TRUE(sub.WaitFor("GET object=14 instance=4294967295", 1000));

    // The name asked for is the last one of the system group, so the next one is already the
    // card's first scalar.
    ASSERT_TRUE(Client("snmpgetnext", kRo, {".1.3.6.1.2.1.1.6.0"}, &out)) << out;
    EXPECT_NE(out.find(".1.3.6.1.4.1.90417.50.24.2.1.0 = STRING: \"SC-3G\""), std::string::npos) << out;
    // A bare prefix sorts before everything below it, so GETNEXT answers with the first instance
    // under it.
    ASSERT_TRUE(Client("snmpgetnext", kRo, {".1.3.6.1.2"}, &out)) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING:"), std::string::npos) << out;

    // A name that does not exist: noSuchName, and the client says which.
    EXPECT_FALSE(Client("snmpget", kRo, {".1.3.6.1.2.1.1.5.1"}, &out));
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.1"), std::string::npos) << out;
}

TEST_F(NetmibdTest, AWalkOfARegisteredTable)
{
    StartBoth();
    // The table has two columns and so two ADDCOLUMN answers. Waiting for both keeps the walk from
    // starting while the second column is still missing.
    Tell("register", "ADDBASE answer 0");
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", 5000)) << sub.Output();
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", 5000)) << sub.Output();
    std::string out;
    ASSERT_TRUE(Client("snmpwalk", kRo, {".1.3.6.1.4.1.90417.50.24.9"}, &out)) << out;
    // Names sort by column first and row second, so a walk gives the whole of column 1 before
    // column 2 begins.
    const char* const rows[] = {
        ".1.3.6.1.4.1.90417.50.24.9.1.1 = INTEGER: 1",
        ".1.3.6.1.4.1.90417.50.24.9.1.2 = INTEGER: 2",
        ".1.3.6.1.4.1.90417.50.24.9.1.3 = INTEGER: 3",
        ".1.3.6.1.4.1.90417.50.24.9.2.1 = STRING: \"in one\"",
        ".1.3.6.1.4.1.90417.50.24.9.2.2 = STRING: \"in two\"",
        ".1.3.6.1.4.1.90417.50.24.9.2.3 = STRING: \"in three\"",
    };
    // Each search starts where the previous row was found, which makes this a check of order as
    // well as of presence. The rows all differ, so none can match twice.
    size_t pos = 0;
    for (const char* row : rows) {
        size_t at = out.find(row, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << row << "\n" << out;
        pos = at;
    }
    // And the whole tree still walks to its end through the table.
    ASSERT_TRUE(Client("snmpwalk", kRo, {".1.3"}, &out)) << out;
    // In SNMPv1 a walk ends on a noSuchName answer. snmpwalk takes it as the end and still exits
    // 0.
    EXPECT_NE(out.find(".1.3.6.1.4.1.90417.50.24.9.2.3 = STRING: \"in three\""), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0"), std::string::npos) << out;
}

// snmpsub gets the table's path when it starts, so the longer table must replace the one from
// SetUp before StartSubagent. No Tell follows: the ADDBASE answer can only come from the queued
// request.
TEST_F(NetmibdTest, RegisterBeforeTheAgentConnectsIsSentWhenItDoes)
{
    // The table file itself asks for the registration, before any netmibd.
    root.WriteFile("snmpsub/table.txt", std::string(kTable) + "register\n");
    StartSubagent();
    EXPECT_EQ(1u, sub.Count("snmpsub: register queued until netmibd connects")) << sub.Output();
    StartAgent();
    ASSERT_TRUE(sub.WaitFor("ADDBASE answer 0", 10000)) << sub.Output() << agent.Output();
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", 5000)) << sub.Output();
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", 5000)) << sub.Output();
    std::string out;
    ASSERT_TRUE(Client("snmpget", kRo, {".1.3.6.1.4.1.90417.50.24.9.2.2"}, &out)) << out;
    EXPECT_NE(out.find("STRING: \"in two\""), std::string::npos) << out;
}

TEST_F(NetmibdTest, SetWithTheReadWriteCommunityReachesTheSubagentAndReadOnlyIsDropped)
{
    StartBoth();
    std::string out;
    // The client prints the binding from the agent's answer, so this line shows the SET response,
    // and the GET further down shows that the value was kept.
    ASSERT_TRUE(Client("snmpset", kRw, {".1.3.6.1.2.1.1.5.0", "s", "studio-b"}, &out)) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.0 = STRING: \"studio-b\""), std::string::npos) << out;
    // Object 2 is sysName, and "studio-b" has 8 characters.
    ASSERT_TRUE(sub.WaitFor("SET object=2 instance=4294967295 len=8", 2000)) << sub.Output();
    ASSERT_TRUE(Client("snmpget", kRo, {".1.3.6.1.2.1.1.5.0"}, &out)) << out;
    EXPECT_NE(out.find("\"studio-b\""), std::string::npos) << out;

    // A SET with the read-only community gets no answer at all, not an error status, so the client
    // can only time out.
    EXPECT_FALSE(Client("snmpset", kRo, {".1.3.6.1.2.1.1.5.0", "s", "nope"}, &out));
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
    EXPECT_TRUE(sub.QuietFor("SET object", 300));

    // Read-only and too-long values are refused by the agent itself.
    EXPECT_FALSE(Client("snmpset", kRw, {".1.3.6.1.2.1.1.1.0", "s", "x"}, &out));
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    // 33 characters is one more than sysName accepts. The subagent must stay silent after this, as
    // the length is checked before anything is passed on.
    EXPECT_FALSE(Client("snmpset", kRw, {".1.3.6.1.2.1.1.5.0", "s", std::string(33, 'n')}, &out));
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_TRUE(sub.QuietFor("SET object", 300));
}

// The benchmark's subagent: answers as usual, with no line per GET or SET.
TEST_F(NetmibdTest, AQuietSubagentAnswersGetsAndSetsWithoutALineForEach)
{
    // StartBoth still works with this option because the COMMSTR line is printed in quiet mode
    // too.
    StartBoth({"--quiet"});
    std::string out;
    ASSERT_TRUE(Client("snmpset", kRw, {".1.3.6.1.2.1.1.5.0", "s", "studio-q"}, &out)) << out;
    ASSERT_TRUE(Client("snmpget", kRo, {".1.3.6.1.2.1.1.5.0"}, &out)) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.5.0 = STRING: \"studio-q\""), std::string::npos) << out;
    EXPECT_TRUE(sub.QuietFor(" object=", 200)) << sub.Output();
}

TEST_F(NetmibdTest, WrongCommunitiesAndMalformedDatagramsAreDropped)
{
    StartBoth();
    std::string out;
    EXPECT_FALSE(Client("snmpget", "public", {".1.3.6.1.2.1.1.5.0"}, &out));
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
    // Until the subagent's strings arrived these were the defaults: no longer.
    EXPECT_FALSE(Client("snmpget", "wexoma", {".1.3.6.1.2.1.1.5.0"}, &out));

    sc_test::UdpSocket udp;
    ASSERT_TRUE(udp.Bind("127.0.0.1", 0));
    // Built by hand with version 0, which is SNMPv1 on the wire. The same request follows each bad
    // datagram.
    std::string good = snmp_test::BuildRequest(0, kRo, 0xA0, 42, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")});
    // Besides plain junk there is a request short of its last byte, one with indefinite BER
    // lengths, a response type, version 1 (SNMPv2c), an empty community and one of 16 characters
    // that begins with the valid "pubro".
    const std::string bad[] = {
        "",
        "garbage",
        std::string(1024, '\xFF'),
        good.substr(0, good.size() - 1),
        snmp_test::Bytes("30 80 02 01 00 04 05 70 75 62 72 6F A0 80 00 00 00 00"),
        snmp_test::BuildRequest(0, kRo, 0xA2, 42, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")}),
        snmp_test::BuildRequest(1, kRo, 0xA0, 42, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")}),
        snmp_test::BuildRequest(0, "", 0xA0, 42, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")}),
        snmp_test::BuildRequest(0, "pubro-and-more-x", 0xA0, 42, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")}),
    };
    // Silence alone could also mean that the agent has died or hangs. The good request after each
    // bad one tells the two apart.
    for (const std::string& d : bad) {
        ASSERT_TRUE(udp.SendTo("127.0.0.1", 161, d));
        std::string answer;
        EXPECT_FALSE(udp.Receive(&answer, 300)) << "answered: " << snmp_test::Hex(d);
        // The next request is still answered.
        ASSERT_TRUE(udp.SendTo("127.0.0.1", 161, good));
        ASSERT_TRUE(udp.Receive(&answer, 3000)) << "no answer after " << snmp_test::Hex(d);
        snmp_test::SResponse r;
        ASSERT_TRUE(snmp_test::Decode(answer, &r));
        EXPECT_EQ(r.reqid, 42);
    }
    EXPECT_TRUE(agent.Running());
}

TEST_F(NetmibdTest, ATrapReachesSnmptrapdWithTheTrapCommunityEnterpriseAndAgentAddress)
{
    // snmptrapd logs traps only from communities its configuration allows. This one is neither of
    // the two request communities.
    root.WriteFile("trapd/snmptrapd.conf", "authCommunity log tarnik\n");
    sc_test::Child trapd;
    sc_test::Child::Options o;
    o.env = {"SNMP_PERSISTENT_DIR=" + root.Path() + "/trapd"};
    // The options keep snmptrapd in the foreground, read only this configuration, leave addresses
    // unresolved so that they can be matched, and log to standard output, where WaitFor can see
    // it.
    ASSERT_TRUE(trapd.Start("/usr/sbin/snmptrapd", {"-f", "-C", "-c", root.Path() + "/trapd/snmptrapd.conf", "-n",
                                                    "-On", "-m", "", "-Lo", "127.0.0.1:162"},
                            o));
    // Traps go over UDP and are not repeated, so the receiver has to be up before the first one is
    // sent.
    ASSERT_TRUE(trapd.WaitFor("NET-SNMP version", 10000)) << trapd.Output();
    StartBoth();
    // One destination is usable and one is not. The bad one costs a warning and must not stop the
    // trap to the other.
    Tell("trap 1.3.6.1.4.1.90417.50.24 5 127.0.0.1 not-an-address", "ok trap");
    ASSERT_TRUE(trapd.WaitFor("TRAP, SNMP v1, community tarnik", 5000)) << trapd.Output();
    std::string got = trapd.Output();
    EXPECT_NE(got.find("[192.0.2.1]"), std::string::npos) << got;  // the agent address of the PDU
    EXPECT_NE(got.find(".1.3.6.1.4.1.90417.50.24 Enterprise Specific Trap (5)"), std::string::npos) << got;
    EXPECT_TRUE(agent.WaitFor("Warning: unable to send trap to address not-an-address", 2000)) << agent.Output();

    // A second request replaces the destinations; bad requests send nothing.
    Tell("trap 1.3.6.1.4.1.90417.50.24 6", "ok trap");
    EXPECT_TRUE(agent.WaitFor("No trap destinations specified", 2000)) << agent.Output();
    // Eleven destinations are over the limit. The request is refused as a whole and not cut to the
    // first few, which the silence about trap 6 below confirms for both requests with that number.
    Tell("trap 1.3.6.1.4.1.90417.50.24 6 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 "
         "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1",
         "ok trap");
    EXPECT_TRUE(agent.WaitFor("Too many trap destinations", 2000)) << agent.Output();
    EXPECT_TRUE(trapd.QuietFor("Enterprise Specific Trap (6)", 300));
    // Trap 7 shows that the refused requests did no lasting harm, and its own number keeps it
    // apart from the earlier ones in the log.
    Tell("trap 1.3.6.1.4.1.90417.50.24 7 127.0.0.1", "ok trap");
    EXPECT_TRUE(trapd.WaitFor("Enterprise Specific Trap (7)", 5000)) << trapd.Output();
    EXPECT_EQ(trapd.Count("Enterprise Specific Trap (7)"), 1u);
}

TEST_F(NetmibdTest, ExitsWithStatusOneWhenTheSubagentGoesAway)
{
    StartBoth();
    // A lost link is final: the agent exits and does not go back to waiting for a subagent.
    Tell("close", "disconnected");
    int status = 0;
    ASSERT_TRUE(agent.WaitExit(5000, &status)) << agent.Output();
    // WEXITSTATUS means something only after a normal exit, so a death by signal has to show up
    // here first.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(agent.Output().find("Error: subagent disconnected"), std::string::npos);
}

TEST_F(NetmibdTest, AnUnknownRecordTypeEndsTheLinkWithStatusOne)
{
    StartBoth();
    // The agent does not skip a record it can't interpret. It ends with the same status as when
    // the subagent leaves.
    Tell("raw 09000000", "ok raw");
    int status = 0;
    ASSERT_TRUE(agent.WaitExit(5000, &status)) << agent.Output();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(NetmibdTest, WaitsForTheSubagentAndConnectsWhenItAppears)
{
    StartAgent();
    ASSERT_TRUE(agent.WaitFor("Connecting to SNMP subagent....", 5000)) << agent.Output();
    // With nothing listening yet the agent must keep trying: it may neither exit nor report a
    // connection.
    EXPECT_TRUE(agent.QuietFor("Connected", 300));
    StartSubagent();
    ASSERT_TRUE(sub.WaitFor("COMMSTR", 5000)) << sub.Output();
    ASSERT_TRUE(agent.WaitFor("Connected", 5000)) << agent.Output();
    std::string out;
    ASSERT_TRUE(Client("snmpget", kRo, {".1.3.6.1.2.1.1.5.0"}, &out)) << out;
}

TEST_F(NetmibdTest, UnknownOptionsFailWithStatusOne)
{
    // No subagent is started, so the status must come from the rejected option and not from a lost
    // link.
    std::string out;
    int code = -1;
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("netmibd"), {"--bogus"}, "", 5000, &out, &code));
    EXPECT_EQ(code, 1);
}

}  // namespace
