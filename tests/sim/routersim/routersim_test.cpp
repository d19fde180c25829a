// The router stand-in, driven over its real socket on 127.0.0.1:2003.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/harness.h"

namespace {

// Runs the simulator as a child process and checks it over two channels: protocol replies on the
// TCP socket and log lines in the child's output. A test calls Start first, connects its clients
// next, then sends commands that end in a carriage return. The log tells what the simulator did
// when the socket alone can't, as with a refused take or in silent mode.
class RouterSim : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& args = {})
    {
        sc_test::Child::Options opts;
        // The pipe lets tests write console commands and close the input, which ends the
        // simulator.
        opts.pipeStdin = true;
        ASSERT_TRUE(sim.Start(sc_test::BinPath("routersim"), args, opts));
        // Waiting for this line keeps a client from connecting before the port is open.
        ASSERT_TRUE(sim.WaitFor("routersim: listening on 127.0.0.1:2003", 5000)) << sim.Output();
    }
    sc_test::Child sim;
};

TEST_F(RouterSim, TakesAreConfirmedToEveryControllerAndInterrogatesAnswered)
{
    Start({"--monitors", "3,0"});
    sc_test::TcpClient a, b;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000, "127.0.0.1"));
    // The client has sent nothing yet, so this line is a greeting; it carries the two values given
    // to --monitors.
    ASSERT_TRUE(a.WaitFor(".&OPMONVALS,3,0\r", 2000));
    ASSERT_TRUE(b.ConnectWithin("127.0.0.1", 2003, 2000, "127.0.0.2"));
    ASSERT_TRUE(b.WaitFor(".&OPMONVALS,3,0\r", 2000));

    // Two commands go out in one send and two .A replies must come back, so input is split at the
    // carriage return and not per receive.
    ASSERT_TRUE(a.Send(".P\r.#01\r"));
    EXPECT_TRUE(a.WaitFor(".A\r.A\r", 2000));
    ASSERT_TRUE(a.Send(".SVA011,004\r"));
    EXPECT_TRUE(a.WaitFor(".UVA011,004\r", 2000));
    EXPECT_TRUE(b.WaitFor(".UVA011,004\r", 2000));  // every controller hears it
    // The levels are logged as a bit mask: V alone shows as L0001 in the silent test, so V and A
    // together give 1 + 2 = L0003.
    EXPECT_TRUE(sim.WaitFor("routersim: take L0003 O11 I4", 2000));

    ASSERT_TRUE(a.Send(".IVAB011\r"));
    // The take moved V and A to input 4, while B still has its starting input 1, hence two reply
    // lines for one question.
    EXPECT_TRUE(a.WaitFor(".AVA011,004\r.AB011,001\r", 2000));  // grouped by input
    EXPECT_TRUE(b.QuietFor(200));                                 // answers go to the asker only

    ASSERT_TRUE(a.Send(".SV999,001\r.XX\r"));
    EXPECT_TRUE(a.WaitFor(".E\r", 2000));  // unknown line
    EXPECT_TRUE(sim.WaitFor("routersim: refused take", 2000));
}

TEST_F(RouterSim, LockedOutputRefusesTakes)
{
    Start();
    sc_test::TcpClient a;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));
    ASSERT_TRUE(a.Send(".BL5\r"));
    EXPECT_TRUE(a.WaitFor(".BA005,255\r", 2000));
    // The .BI5 query behind the take shows that the lock still holds; 255 stands for locked and
    // 000 for unlocked in these replies.
    ASSERT_TRUE(a.Send(".SV005,002\r.BI5\r"));
    EXPECT_TRUE(a.WaitFor(".BA005,255\r", 2000));
    EXPECT_TRUE(sim.WaitFor("routersim: locked take", 2000));
    // Commands are handled in order, so the unlock sent first lets the take behind it through.
    ASSERT_TRUE(a.Send(".BU5\r.SV005,002\r"));
    EXPECT_TRUE(a.WaitFor(".BA005,000\r.UV005,002\r", 2000));
}

TEST_F(RouterSim, LocalTakesAndDroppedConnections)
{
    Start();
    sc_test::TcpClient a;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));
    // A TCP connect can finish before the simulator has accepted it. Without this wait the take
    // below could run with no controller to tell.
    ASSERT_TRUE(sim.WaitFor("routersim: connection", 2000));
    // The console takes level mask, output and input: 1 7 0 comes back as level V, output 007,
    // input 000.
    ASSERT_TRUE(sim.WriteStdin("take 1 7 0\n"));
    EXPECT_TRUE(a.WaitFor(".UV007,000\r", 2000));  // the idle input
    ASSERT_TRUE(sim.WriteStdin("dump 7\n"));
    // Level 1 has the new input 0, and level 2 keeps its starting input 1.
    EXPECT_TRUE(sim.WaitFor("routersim: dump O7 1=0 2=1", 2000));
    ASSERT_TRUE(sim.WriteStdin("drop\n"));
    EXPECT_TRUE(a.WaitClosed(2000));
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));  // and it takes the next one
    ASSERT_TRUE(a.Send(".#01\r"));
    EXPECT_TRUE(a.WaitFor(".A\r", 2000));
}

TEST_F(RouterSim, SilentRouterAnswersNothing)
{
    Start({"--silent"});
    sc_test::TcpClient a;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));
    ASSERT_TRUE(a.Send(".#01\r.SV001,001\r"));
    EXPECT_TRUE(a.QuietFor(300));
    // The logged take proves that the commands were read and carried out, so the quiet socket is
    // not just a sign of input that never arrived.
    EXPECT_TRUE(sim.WaitFor("routersim: take L0001 O1 I1", 2000));
}

TEST_F(RouterSim, StartsOnInputOneAndKeepsItsStateInItsFile)
{
    sc_test::CardRoot dir;
    const std::string state = dir.Path() + "/router.state";
    Start({"--state", state});
    sc_test::TcpClient a;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));
    ASSERT_TRUE(a.Send(".IV009\r"));
    EXPECT_TRUE(a.WaitFor(".AV009,001\r", 2000));  // a fresh router: input 1 everywhere
    ASSERT_TRUE(a.Send(".SVB009,007\r"));
    // The confirmation shows that the take was handled before Stop ends the process.
    ASSERT_TRUE(a.WaitFor(".UVB009,007\r", 2000));
    a.Close();
    sim.Stop();

    // Started again on the same file, it has what it had.
    Start({"--state", state});
    EXPECT_EQ(1u, sim.Count("routersim: state loaded"));  // printed before it listens
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2003, 2000));
    // The take set V and B but not A, so V and B come back on input 7 and A on input 1: the levels
    // are restored separately.
    ASSERT_TRUE(a.Send(".IVAB009\r"));
    EXPECT_TRUE(a.WaitFor(".AVB009,007\r.AA009,001\r", 2000)) << a.Received();
}

TEST_F(RouterSim, EndsAtTheEndOfItsStandardInput)
{
    Start();
    sim.CloseStdin();
    int status = -1;
    ASSERT_TRUE(sim.WaitExit(5000, &status)) << sim.Output();
    // A normal exit with code 0 is required; death by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(1u, sim.Count("routersim: end of standard input"));
}

// No fixture is used, because the process exits before it would listen and Start would wait in
// vain.
TEST(RouterSimArgs, BadArgumentsExitWithTheUsageLineOnly)
{
    std::string out;
    int code = -1;
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("routersim"), {"--port", "0"}, "", 5000, &out, &code));
    EXPECT_EQ(2, code);
    // The whole output is compared, so one extra line of any kind fails the test.
    EXPECT_EQ("usage: routersim [--addr A] [--port N] [--outputs N] [--inputs N] [--monitors V,A] [--state FILE] [--silent]\n",
              out);
}

}  // namespace
