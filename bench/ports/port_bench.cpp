// Cost of the TCP server port against plain sockets, measured in the same
// run: one request/reply round trip, and adopting a new connection. The
// "ratio" counters are port time over plain-socket time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform_linux/accept_server.h"
#include "platform_linux/server_socket.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;

namespace {

const uint16_t kPortTcp = 4800;
const uint16_t kRawTcp = 4801;

// The port under test and the plain listener sit on separate TCP ports in one process, so both
// paths can be timed in turn within each iteration.
struct Setup {
    CAcceptServer accept;
    CServerSocket port;
    Listener raw;

    Setup()
    {
        accept.InitResources();
        accept.SetServerPort(kPortTcp);
        port.InitResources();
        // The port is registered and initialised before Start, so it is in place when the first
        // client connects.
        accept.RegisterServerSocket(&port);
        port.Init(kPortTcp);
        accept.Start();
        raw.Listen(kRawTcp);
    }
};

Setup& TheSetup()
{
    static Setup* s = new Setup();  // its threads run until the process ends
    return *s;
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A stream read may return fewer bytes than asked, so it repeats until n have come. End of stream
// or an error gives false.
bool ReadExactly(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void BM_RoundTrip(benchmark::State& state)
{
    Setup& s = TheSetup();
    sc_test::TcpClient viaPort, viaRaw;
    // Connect can succeed before the server side has taken the connection over, so wait until the
    // port itself reports it.
    if (!viaPort.Connect("127.0.0.1", kPortTcp, 1000) ||
        !sc_test::Eventually([&] { return s.port.IsConnected(); }, 2000) ||
        !viaRaw.Connect("127.0.0.1", kRawTcp, 1000)) {
        state.SkipWithError("no connection");
        return;
    }
    int rawServer = s.raw.Accept(1000);
    int one = 1;
    // Turns off Nagle's delay on both clients, so neither path waits to gather small sends.
    setsockopt(viaPort.Fd(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    setsockopt(viaRaw.Fd(), IPPROTO_TCP, 1, &one, sizeof one);
    // Eight characters, the rest zero; all 16 bytes are sent each time.
    unsigned char msg[16] = "S 1 2 3\r";
    unsigned char buf[16];
    double portTime = 0, rawTime = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        send(viaPort.Fd(), msg, sizeof msg, 0);
        int n = 0;
        while (n < 16) {
            // Asks only for what is still missing: after 10 bytes, 6 more at offset 10. A timeout
            // or error ends the wait.
            int r = s.port.ReceiveTimeout(buf + n, 16 - n, 1000);
            if (r <= 0)
                break;
            n += r;
        }
        s.port.Send(buf, 16);
        pollfd p{viaPort.Fd(), POLLIN, 0};
        poll(&p, 1, 1000);
        ReadExactly(viaPort.Fd(), buf, 16);
        // Ends the port's leg and starts the plain one, so no time falls between them.
        auto t1 = Clock::now();
        send(viaRaw.Fd(), msg, sizeof msg, 0);
        ReadExactly(rawServer, buf, 16);
        send(rawServer, buf, 16, MSG_NOSIGNAL);
        ReadExactly(viaRaw.Fd(), buf, 16);
        auto t2 = Clock::now();
        portTime += Seconds(t0, t1);
        rawTime += Seconds(t1, t2);
    }
    // Ratio of the totals, so 30 ms against 20 ms gives 1.5.
    state.counters["ratio"] = rawTime > 0 ? portTime / rawTime : 0;
    close(rawServer);
}
BENCHMARK(BM_RoundTrip)->Iterations(2000);

void BM_NewConnection(benchmark::State& state)
{
    Setup& s = TheSetup();
    double portTime = 0, rawTime = 0;
    for (auto _ : state) {
        sc_test::TcpClient c;
        auto t0 = Clock::now();
        c.Connect("127.0.0.1", kPortTcp, 1000);
        // The port's time runs until it reports the new client, not just until Connect returns.
        while (!s.port.HasNewConnection())
            std::this_thread::yield();
        auto t1 = Clock::now();
        sc_test::TcpClient r;
        r.Connect("127.0.0.1", kRawTcp, 1000);
        int fd = s.raw.Accept(1000);
        // Taken before close, so tearing down the connection is not counted.
        auto t2 = Clock::now();
        close(fd);
        portTime += Seconds(t0, t1);
        rawTime += Seconds(t1, t2);
    }
    state.counters["ratio"] = rawTime > 0 ? portTime / rawTime : 0;
}
BENCHMARK(BM_NewConnection)->Iterations(50);

}  // namespace
