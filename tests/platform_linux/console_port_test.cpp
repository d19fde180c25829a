// The console port over the process's own descriptors 0 and 1, swapped for
// pipes for the length of each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "platform_linux/platform_console.h"
#include "tests/platform_linux/port_test_util.h"

using namespace port_test;

namespace {

// Replaces descriptor `target` by one end of a fresh pipe until destroyed.
class SwappedFd {
public:
    // Puts one pipe end in place of the target and keeps the original as a duplicate for the
    // destructor. Both pipe ends also stay open in the object, so the test can work the far side,
    // and an empty pipe reads as empty rather than as ended.
    SwappedFd(int target, bool asReader) : m_target(target)
    {
        EXPECT_EQ(0, pipe2(m_pipe, O_CLOEXEC));
        // The minimum of 3 keeps the saved copy off the standard descriptors 0 to 2.
        m_saved = fcntl(target, F_DUPFD_CLOEXEC, 3);
        dup2(asReader ? m_pipe[0] : m_pipe[1], target);
    }
    ~SwappedFd()
    {
        // Restoring comes before the saved copy is closed; dup2 also closes the pipe end that sat
        // on the target.
        dup2(m_saved, m_target);
        close(m_saved);
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    int WriteEnd() const { return m_pipe[1]; }
    int ReadEnd() const { return m_pipe[0]; }

private:
    int m_target;
    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
};

// Polls with no wait. A pipe whose writers had all closed would count as ready too, but SwappedFd
// holds the write end open, so true here means bytes are waiting.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(PlatformConsole, IdentityAndConnectionQueries)
{
    CPlatformConsole console;
    console.InitResources();
    EXPECT_EQ(PORT_TYPE_NONE, console.GetInterfaceType());
    EXPECT_EQ(-1, console.GetInterfaceId());
    EXPECT_TRUE(console.IsConnected());
    EXPECT_FALSE(console.HasNewConnection());
    EXPECT_EQ(nullptr, console.GetEventHandle());
    EXPECT_EQ(&console, console.getStream());
    // Starts non-zero so that the OR below is zero only if the call cleared all four bytes.
    unsigned char ip[4] = {1, 2, 3, 4};
    EXPECT_TRUE(console.GetInterfaceAddr(ip));
    EXPECT_EQ(0, ip[0] | ip[1] | ip[2] | ip[3]);
    console.Shutdown();
    console.CloseConnection();
}

TEST(PlatformConsole, ReceiveTimeoutNeverReadsStandardInput)
{
    SwappedFd in(0, true);
    ASSERT_EQ(3, write(in.WriteEnd(), "abc", 3));
    CPlatformConsole console;
    // The filler shows that the buffer is left untouched, not just that the count is 0.
    unsigned char buf[4] = {'z', 'z', 'z', 'z'};
    auto start = Clock::now();
    EXPECT_EQ(0, console.ReceiveTimeout(buf, 1, 0));
    EXPECT_LT(MsSince(start), 50);
    EXPECT_EQ('z', buf[0]);
    start = Clock::now();
    EXPECT_EQ(0, console.ReceiveTimeout(buf, 4, 50));
    // The margin of 5 ms allows for MsSince cutting to whole milliseconds.
    EXPECT_GE(MsSince(start), 45);
    EXPECT_EQ('z', buf[0]);
    EXPECT_TRUE(console.HasData());  // still waiting there
}

TEST(PlatformConsole, ReceiveTakesWhatIsWaitingWithoutBlocking)
{
    SwappedFd in(0, true);
    CPlatformConsole console;
    unsigned char buf[8] = {0};
    EXPECT_FALSE(console.HasData());
    EXPECT_EQ(0, console.Receive(buf, 4));

    ASSERT_EQ(3, write(in.WriteEnd(), "abc", 3));
    EXPECT_TRUE(console.HasData());
    EXPECT_EQ(3, console.Receive(buf, 4));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));

    ASSERT_EQ(5, write(in.WriteEnd(), "12345", 5));
    // The five bytes are taken in three reads: "12", then '3', then "45" although eight were asked
    // for.
    EXPECT_EQ(2, console.Receive(buf, 2));
    unsigned char c = 0;
    EXPECT_TRUE(console.ReceiveByte(c));
    EXPECT_EQ('3', c);
    EXPECT_EQ(2, console.Receive(buf, 8));
    EXPECT_EQ(0, memcmp(buf, "45", 2));
}

TEST(PlatformConsole, SendIsBufferedUntilResetReceiveFlushes)
{
    // Text already buffered must go to the real output now, or it would be flushed into the pipe
    // and read as the port's.
    fflush(stdout);
    std::string got;
    {
        SwappedFd out(1, false);
        CPlatformConsole console;
        // No newline, so the end of a line cannot be what pushes the text out.
        std::string text = "menu line without end";
        EXPECT_TRUE(console.Send(Bytes(text), static_cast<int>(text.size())));
        EXPECT_FALSE(Readable(out.ReadEnd()));
        console.ResetReceive();
        got = ReadRaw(out.ReadEnd(), text.size(), 1000);
    }
    // Compared after descriptor 1 is restored, so a failure message does not end up in the pipe.
    EXPECT_EQ("menu line without end", got);
}

namespace {

class ProbePort : public CPlatformConsole {
};

}  // namespace

// The initialised state is shared by all ports, so the silent check has to come before debug_init.
TEST(PortDiagnostics, DebugLinesAreSilentUntilInitialisedThenPrefixed)
{
    fflush(stdout);
    ProbePort port;
    std::string before, after;
    {
        SwappedFd out(1, false);
        port.debugf("early %d\n", 1);
        fflush(stdout);
        EXPECT_FALSE(Readable(out.ReadEnd()));
        IPortIO::debug_init();
        EXPECT_TRUE(IPortIO::debug_inited);
        port.debugf("value %d\n", 42);
        fflush(stdout);
        // Waits up to a second for the first output; the loop then collects whatever else is in
        // the pipe.
        after = ReadRaw(out.ReadEnd(), 1, 1000);
        while (Readable(out.ReadEnd()))
            after += ReadRaw(out.ReadEnd(), 1, 100);
    }
    char prefix[64];
    snprintf(prefix, sizeof prefix, "IPortIO @%p [", static_cast<void*>(&port));
    // Position 0 means nothing precedes the prefix; the text between the brackets is left
    // unchecked.
    EXPECT_EQ(0u, after.find(prefix)) << after;
    EXPECT_NE(std::string::npos, after.find("]: value 42\n")) << after;
}
