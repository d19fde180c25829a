// Zirodo-Zire on a running card: switchctl with a UDP port for Ethernet
// panels, zzsim playing them.
//
// - take on 2500 to the update at the last of 128 online panels, takes at
//   random moments: at the panels' sockets (the latest kernel receive time
//   zzsim reports) and through zzsim (its line read here), median and 99th
//   percentile, each against a loopback UDP round trip of the same run (goal:
//   0.5 ms and 1.5 ms);
// - a 1200-byte configuration download (query response to the final
//   acknowledgement, the bench playing the device), against three round trips.
//
// With SC_BENCH_CARD_CPU=N the card runs on CPU N alone, and the round
// trip's echo with it; zzsim and the bench stay where the bench was started
// (taskset -c M). Each benchmark does a fixed amount of work in one
// iteration, so the CI smoke run gives a full figure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/card_cpu.h"
#include "bench/support/proc_figures.h"
#include "tests/e2e/zire_card.h"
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

struct Card {
    sc_test::CardRoot root;
    sc_test::Child sc;
    bool ok = false;
    Card(int devices, int fileSize)
    {
        root.WriteFile(kLive + "system00.kesl", zire_test::SystemFile(devices, "", 1));
        root.WriteFile(kLive + "zz.bin", std::string(static_cast<size_t>(fileSize), 'z'));
        ok =
            sc_bench::StartCard(sc, sc_test::BinPath("switchctl"), {"--root", root.Path(), "--zire-offpoll-ms", "5"}) &&
            sc.WaitFor("Protocol Manager - Start requested", kWaitMs);
    }
    ~Card() { sc.Stop(); }
};

// The system clock in us: the kernel's receive times are on it.
double WallUs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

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
        sc_bench::RunOnCardCpus();  // the echo runs where the card does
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

// The kernel's own part of a fan-out: one 19-byte datagram from the card's
// CPU to each of `sockets` sockets on 127.0.0.2 up, which an epoll thread
// here (as zzsim does) reads and answers; the median time of the sends, us.
double RawFanOutUs(int sockets, int rounds)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
        char addr[32];
        snprintf(addr, sizeof addr, "127.0.0.%d", 2 + i);
        const int fd = UdpSocket(addr, static_cast<uint16_t>(kPort + 1));
        if (fd < 0)
            continue;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(fds.size());
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        fds.push_back(fd);
    }
    const int card = UdpSocket("127.0.0.1", static_cast<uint16_t>(kPort + 1));
    std::atomic<bool> stop(false);
    std::thread reader([&] {
        epoll_event ev[256];
        char buf[64];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(kPort + 1));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        while (!stop) {
            const int n = epoll_wait(ep, ev, 256, 10);
            for (int i = 0; i < n; ++i)
                while (recv(fds[ev[i].data.u32], buf, sizeof buf, MSG_DONTWAIT) > 0)
                    sendto(fds[ev[i].data.u32], "\1\0\0\0\0y\0\0", 8, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
        }
    });
    std::vector<double> t;
    std::thread sender([&] {
        sc_bench::RunOnCardCpus();
        char buf[64];
        const char msg[20] = "\1\5\5\0\0Q\0\x0b.UV001,002\r";
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = Clock::now();
            for (int i = 0; i < static_cast<int>(fds.size()); ++i) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(kPort + 1));
                to.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(i));
                sendto(card, msg, 19, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            t.push_back(Us(t0, Clock::now()));
            // The answers, as the card's reader would take them.
            const auto end = Clock::now() + std::chrono::milliseconds(20);
            int answers = 0;
            while (answers < static_cast<int>(fds.size()) && Clock::now() < end) {
                pollfd p{card, POLLIN, 0};
                if (poll(&p, 1, 5) == 1 && recv(card, buf, sizeof buf, MSG_DONTWAIT) > 0)
                    ++answers;
            }
        }
    });
    sender.join();
    stop = true;
    reader.join();
    for (int fd : fds)
        close(fd);
    close(card);
    close(ep);
    return Percentile(t, 0.5);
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
    const std::string all = "all " + std::to_string(kPanels) + " got ";
    if (!zz.Start(sc_test::BinPath("zzsim"), {"--port", std::to_string(kPort), "--panels", std::to_string(kPanels),
                                              "--watch", "1", "--quiet", "--all-got", std::to_string(kPanels)}) ||
        !zz.WaitFor(all + ".AV001,001", 30000)) {
        state.SkipWithError("panels did not come online");
        return;
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gapUs(0, 20000);
    std::vector<double> atSockets, atFirstSocket, throughZzsim;
    const auto cpu0 = sc_bench::FiguresByKind(card.sc.Pid());
    for (auto _ : state) {
        for (int k = 0; k < kTakes; ++k) {
            // At a random moment against the card's 500 ms on polls.
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
            char take[32], seen[64];
            const int src = 2 + k % 60;
            snprintf(take, sizeof take, ".SV001,%03d\r", src);
            snprintf(seen, sizeof seen, "%s.UV001,%03d first ", all.c_str(), src);
            const double t0 = WallUs();
            if (!ctl.Send(take) || !zz.WaitFor(seen, kWaitMs)) {
                state.SkipWithError("update did not arrive");
                return;
            }
            throughZzsim.push_back(WallUs() - t0);
            const std::string out = zz.Output();
            const size_t at = out.rfind(seen);
            const size_t last = out.find(" last ", at);
            if (at == std::string::npos || last == std::string::npos) {
                state.SkipWithError("no receive times");
                return;
            }
            atFirstSocket.push_back(atof(out.c_str() + at + strlen(seen)) * 1e6 - t0);
            atSockets.push_back(atof(out.c_str() + last + 6) * 1e6 - t0);
        }
    }
    double cpuNs = 0;
    for (const auto& kind : sc_bench::FiguresSince(cpu0, sc_bench::FiguresByKind(card.sc.Pid())))
        cpuNs += kind.second.CpuNs;
    const double cpuPerTake = cpuNs / 1000 / kTakes;
    zz.Stop();
    card.sc.Stop();
    const double rtt = UdpRoundTripUs(2000);
    const double raw = RawFanOutUs(kPanels, 200);
    const double sockets = Percentile(atSockets, 0.5), through = Percentile(throughZzsim, 0.5);
    const double first = Percentile(atFirstSocket, 0.5);
    // The card's fan-out (first panel's socket to the last's) against the
    // kernel's own cost of the same sends.
    state.counters["raw_fanout_us"] = raw;
    // The card's CPU per take, polls and acknowledgements included.
    state.counters["card_cpu_us_per_take"] = cpuPerTake;
    state.counters["fanout_x_raw"] = raw > 0 ? (sockets - first) / raw : 0;
    state.counters["sockets_median_us"] = sockets;
    state.counters["sockets_p99_us"] = Percentile(atSockets, 0.99);
    // Where the time goes: to the first panel's socket, then to the last's.
    state.counters["first_socket_median_us"] = first;
    state.counters["zzsim_median_us"] = through;
    state.counters["zzsim_p99_us"] = Percentile(throughZzsim, 0.99);
    state.counters["udp_rtt_us"] = rtt;
    state.counters["sockets_x_rtt"] = rtt > 0 ? sockets / rtt : 0;
    state.counters["zzsim_x_rtt"] = rtt > 0 ? through / rtt : 0;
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
