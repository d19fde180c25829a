// Zirodo-Zire on a running card: switchctl with a UDP port for Ethernet
// panels, zzsim playing them.
//
// - take on 2500 to update at the last of 128 online panels (median, 99th
//   percentile), also as a ratio to a loopback UDP round trip of the same run;
// - a 1200-byte configuration download (query response to the final
//   acknowledgement, the bench playing the device), against three round trips.
//
// Each benchmark does a fixed amount of work in one iteration, so the CI
// smoke run gives a full figure.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
typedef std::vector<unsigned char> Bytes;
const int kWaitMs = 15000;
const uint16_t kPort = 4040;
const std::string kLive = "mnt/flash/home/kivet3g/config.d/live/";

double Us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string SystemFile(int devices)
{
    std::ostringstream s;
    s << "object ConfigSettings() { systemMode = sc }\n"
         "object KnownPorts() { obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = "
      << kPort << " } }\nobject KnownDevices() {\n";
    for (int i = 0; i < devices; ++i)
        s << "  obj Device(" << i + 1 << ") { deviceType = Panel deviceVebus = " << i + 1
          << " deviceProtocol = ZIRODOZIRE deviceIp = \"127.0.0." << 2 + i << "\" deviceConfig = \"zz.bin\" }\n";
    s << "}\n";
    return s.str();
}

struct Card {
    sc_test::CardRoot root;
    sc_test::Child sc;
    bool ok = false;
    Card(int devices, int fileSize)
    {
        root.WriteFile(kLive + "system00.kesl", SystemFile(devices));
        root.WriteFile(kLive + "zz.bin", std::string(static_cast<size_t>(fileSize), 'z'));
        ok = sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path(), "--zire-offpoll-ms", "5"}) &&
             sc.WaitFor("Protocol Manager - Start requested", kWaitMs);
    }
    ~Card() { sc.Stop(); }
};

// A UDP socket on addr:port.
int UdpSocket(const char* addr, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Median loopback UDP round trip through an echo thread, in us.
double UdpRoundTripUs(int rounds)
{
    const int echo = UdpSocket("127.0.0.1", 0), cli = UdpSocket("127.0.0.1", 0);
    sockaddr_in ea{};
    socklen_t len = sizeof ea;
    getsockname(echo, reinterpret_cast<sockaddr*>(&ea), &len);
    std::thread th([&] {
        char buf[64];
        sockaddr_in from{};
        for (int i = 0; i < rounds; ++i) {
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0)
                sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    std::vector<double> rtt;
    for (int i = 0; i < rounds; ++i) {
        char b[8] = "ping";
        const auto t0 = Clock::now();
        sendto(cli, b, 8, 0, reinterpret_cast<sockaddr*>(&ea), sizeof ea);
        pollfd p{cli, POLLIN, 0};
        if (poll(&p, 1, 1000) == 1 && recv(cli, b, sizeof b, 0) > 0)
            rtt.push_back(Us(t0, Clock::now()));
    }
    th.join();
    close(echo);
    close(cli);
    return Percentile(rtt, 0.5);
}

void BM_TakeToUpdateAtLastOf128Panels(benchmark::State& state)
{
    const int kPanels = 128, kTakes = 200;
    Card card(kPanels, 100);
    sc_test::TcpClient ctl;
    if (!card.ok || !ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs) || !ctl.Send(".SV001,001\r") ||
        !ctl.WaitFor(".UV001,001\r", kWaitMs)) {
        state.SkipWithError("switchctl did not start");
        return;
    }
    sc_test::Child zz;
    if (!zz.Start(sc_test::BinPath("zzsim"), {"--port", std::to_string(kPort), "--panels", std::to_string(kPanels),
                                                "--watch", "1"}) ||
        !sc_test::Eventually([&] { return zz.Count(" got .AV001,001") == static_cast<size_t>(kPanels); }, 30000)) {
        state.SkipWithError("panels did not come online");
        return;
    }
    // The last panel to come online is the last the card sends to.
    const std::string out = zz.Output();
    const size_t lastOnline = out.rfind(" online");
    const size_t lineStart = out.rfind("zzsim: ", lastOnline) + 7;
    const std::string last = out.substr(lineStart, lastOnline - lineStart);
    std::vector<double> lat;
    for (auto _ : state) {
        for (int k = 0; k < kTakes; ++k) {
            char take[32], seen[64];
            snprintf(take, sizeof take, ".SV001,%03d\r", 2 + k % 2);
            snprintf(seen, sizeof seen, "%s got .UV001,%03d", last.c_str(), 2 + k % 2);
            const auto t0 = Clock::now();
            if (!ctl.Send(take) || !zz.WaitFor(seen, kWaitMs)) {
                state.SkipWithError("update did not arrive");
                return;
            }
            lat.push_back(Us(t0, Clock::now()));
        }
    }
    const double rtt = UdpRoundTripUs(2000);
    state.counters["median_us"] = Percentile(lat, 0.5);
    state.counters["p99_us"] = Percentile(lat, 0.99);
    state.counters["udp_rtt_us"] = rtt;
    state.counters["median_x_rtt"] = rtt > 0 ? Percentile(lat, 0.5) / rtt : 0;
    state.counters["p99_x_rtt"] = rtt > 0 ? Percentile(lat, 0.99) / rtt : 0;
}
BENCHMARK(BM_TakeToUpdateAtLastOf128Panels)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bench is the device at 127.0.0.2.
struct Device {
    int fd;
    sockaddr_in card{};
    Device() : fd(UdpSocket("127.0.0.2", kPort))
    {
        card.sin_family = AF_INET;
        card.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.1", &card.sin_addr);
    }
    ~Device() { close(fd); }
    void Send(const Bytes& b) { sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&card), sizeof card); }
    // Skips datagrams until one whose payload starts with type (0: a pure
    // acknowledgement) arrives.
    bool WaitType(unsigned char type, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        unsigned char buf[2048];
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 5 && type == 0)
                return true;
            if (n > 5 && buf[5] == type)
                return true;
        }
        return false;
    }
};

void BM_Download1200Bytes(benchmark::State& state)
{
    const int kDownloads = 5;
    Device dev;
    Card card(1, 1200);
    if (dev.fd < 0 || !card.ok) {
        state.SkipWithError("switchctl did not start");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kDownloads; ++i) {
            if (!dev.WaitType('N', kWaitMs))
                break;
            dev.Send({0, 0, 0, 0, 0, 'y', 0, 0});
            if (!dev.WaitType('P', kWaitMs))
                break;
            const auto t0 = Clock::now();
            dev.Send({1, 0, 0, 0, 0, 'R', 0, 3, 0x37, 0, 1});
            bool ok = true;
            for (unsigned char n = 1; ok && n <= 3; ++n) {
                ok = dev.WaitType('B', kWaitMs);
                dev.Send({1, n, n, 0, 0, 'y', 0, 0});
            }
            if (!ok || !dev.WaitType(0, kWaitMs))
                break;
            times.push_back(Us(t0, Clock::now()));
            // Offline again for the next round: refuse the first on poll.
            if (!dev.WaitType('O', kWaitMs))
                break;
            dev.Send({0, 0, 0, 0, 0, 'n', 0, 0});
        }
    }
    if (times.size() != static_cast<size_t>(kDownloads)) {
        state.SkipWithError("download did not complete");
        return;
    }
    const double rtt = UdpRoundTripUs(2000);
    state.counters["download_us"] = Percentile(times, 0.5);
    state.counters["udp_rtt_us"] = rtt;
    state.counters["x_3_rtt"] = rtt > 0 ? Percentile(times, 0.5) / (3 * rtt) : 0;
}
BENCHMARK(BM_Download1200Bytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The card's ports are fixed numbers: a network of its own.
    std::string why;
    if (!sc_test::EnterPrivateNetwork(&why)) {
        fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
