// The whole card as an engineer meets it: switchctl started on a card root
// with the sample configuration, driven over its Zelnor sockets.
//
// - take-to-update latency at a second client (median and 99th percentile),
//   also as a ratio to a loopback TCP round trip measured in the same run,
//   and at the first, second and last of four connected clients;
// - takes per second with four clients each pipelining its takes, in ten
//   runs, after which every client's view must equal the route table
//   (mismatches counted, must be 0), against a single-threaded epoll
//   fan-out doing the same line work on the card's CPU, run by run (goal:
//   at least 0.15 of it in every run), and against a loopback echo passing
//   the same bytes over four connections;
// - CPU time per second of an idle card, with the wake-ups per second of
//   each kind of thread, and resident memory after start-up;
// - system calls on the card per take (strace -c -f attached to it), with
//   one taking and one listening client;
// - time from a reconfiguration request to the port answering again, also
//   as a ratio to the main loop's 100 ms wait for a request.
//
// Each benchmark does a fixed amount of work per iteration, so a single
// iteration (the CI smoke run) gives a full figure. SC_BENCH_CARD_CPU=N (or
// N,M) puts switchctl (and the fan-out reference) on those CPUs alone
// (bench/README.md).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/card_cpu.h"
#include "bench/support/proc_figures.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl"};
const int kWaitMs = 10000;
const int kDests = 64;
const int kSources = 64;

double Us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// switchctl on a fresh copy of the sample card.
struct Card {
    sc_test::CardRoot root;
    sc_test::Child ctl;
    bool ok = false;

    Card()
    {
        const std::string rel = root.LiveDir().substr(root.Path().size() + 1);
        for (const char* f : kSampleFiles)
            root.WriteFile(rel + f, ReadFile(std::string(kSampleLive) + f));
        ok = sc_bench::StartCard(ctl, sc_test::BinPath("switchctl"), {"--root", root.Path()}) &&
             ctl.WaitFor("Protocol Manager - Start requested", kWaitMs);
    }
    ~Card() { ctl.Stop(); }
};

// A client whose port answers its poll.
bool Served(sc_test::TcpClient* c, uint16_t port, int timeoutMs)
{
    return c->ConnectWithin("127.0.0.1", port, timeoutMs) && c->Send(".#01\r") && c->WaitFor(".A\r", timeoutMs);
}

// Parses every ".U<levels>ddd,sss\r" and ".A<levels>ddd,sss\r" in text into
// view[dest][level] (wire numbers).
void ApplyRoutes(const std::string& text, char kind, std::vector<std::vector<int>>* view)
{
    static const char kLevels[] = "VABCDEFGHIJKLMNO";
    size_t at = 0;
    while ((at = text.find(std::string(".") + kind, at)) != std::string::npos) {
        size_t p = at + 2;
        unsigned mask = 0;
        while (p < text.size()) {
            const char* l = strchr(kLevels, text[p]);
            if (l == nullptr || text[p] == '\0')
                break;
            mask |= 1u << (l - kLevels);
            ++p;
        }
        int dest = 0, src = 0;
        if (mask != 0 && sscanf(text.c_str() + p, "%d,%d", &dest, &src) == 2 && dest >= 1 && dest <= kDests)
            for (int l = 0; l < 16; ++l)
                if (mask & (1u << l))
                    (*view)[static_cast<size_t>(dest - 1)][static_cast<size_t>(l)] = src;
        at = p;
    }
}

void BM_IdleCard(benchmark::State& state)
{
    Card card;
    if (!card.ok) {
        state.SkipWithError("switchctl did not start");
        return;
    }
    std::string status = ReadFile("/proc/" + std::to_string(card.ctl.Pid()) + "/status");
    size_t rss = status.find("VmRSS:");
    double rssKb = rss == std::string::npos ? 0 : atof(status.c_str() + rss + 6);
    // Start-up's last steps (the protocols' first polls) are not idle.
    usleep(200000);
    double wallS = 0;
    std::map<std::string, sc_bench::SThreadFigures> idle;
    for (auto _ : state) {
        const auto f0 = sc_bench::FiguresByKind(card.ctl.Pid());
        auto t0 = Clock::now();
        usleep(1000000);  // the idle window measured
        auto t1 = Clock::now();
        wallS += Us(t0, t1) / 1e6;
        for (const auto& k : sc_bench::FiguresSince(f0, sc_bench::FiguresByKind(card.ctl.Pid()))) {
            idle[k.first].Switches += k.second.Switches;
            idle[k.first].CpuNs += k.second.CpuNs;
        }
    }
    double switches = 0, cpuS = 0;
    for (const auto& k : idle) {
        switches += k.second.Switches;
        cpuS += k.second.CpuNs / 1e9;
        if (wallS > 0)
            printf("idle card: %-16s %8.1f wake-ups %7.3f ms CPU per second\n", k.first.c_str(),
                   k.second.Switches / wallS, k.second.CpuNs / 1e6 / wallS);
    }
    state.counters["cpu_ms_per_s"] = wallS > 0 ? 1000.0 * cpuS / wallS : 0;
    state.counters["cpu_pct_of_core"] = wallS > 0 ? 100.0 * cpuS / wallS : 0;
    state.counters["rss_kb"] = rssKb;
    state.counters["wakeups_per_s"] = wallS > 0 ? switches / wallS : 0;
}
BENCHMARK(BM_IdleCard)->Iterations(3)->Unit(benchmark::kMillisecond);

// One connected echo pair on loopback, the echo side on its own thread.
struct Echo {
    int listenFd = -1, serverFd = -1;
    sc_test::TcpClient client;
    std::thread th;
    bool Start()
    {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 1) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        if (!client.Connect("127.0.0.1", ntohs(a.sin_port), 1000))
            return false;
        serverFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (serverFd < 0)
            return false;
        th = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(serverFd, buf, sizeof buf, 0)) > 0)
                if (send(serverFd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    break;
        });
        return true;
    }
    ~Echo()
    {
        if (serverFd >= 0)
            shutdown(serverFd, SHUT_RDWR);
        if (th.joinable())
            th.join();
        if (serverFd >= 0)
            close(serverFd);
        if (listenFd >= 0)
            close(listenFd);
    }
};

// The reference of the four-client takes: one thread, pinned where the
// card runs, serving four connections through epoll with the card's line
// work and nothing else: each read (up to 16 KiB) framed into lines of at
// most 256 bytes, a take's levels, destination and source parsed and set
// in a table, its ".U" line added for every client, the taker's last; a
// poll answered ".A"; each client's lines of one read in one write.
class CEpollFanOut {
public:
    static const int kClients = 4;

    ~CEpollFanOut()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
        if (m_listen >= 0)
            close(m_listen);
        if (m_epoll >= 0)
            close(m_epoll);
    }
    // Listens on a loopback port of its own and connects the clients to it.
    bool Start(sc_test::TcpClient* clients)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, kClients) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < kClients; ++i) {
            if (!clients[i].Connect("127.0.0.1", ntohs(a.sin_port), 1000))
                return false;
            m_fds[i] = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int one = 1;
            setsockopt(m_fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<uint32_t>(i);
            if (m_fds[i] < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fds[i], &e) != 0)
                return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }

private:
    void Run()
    {
        sc_bench::RunOnCardCpus();
        static char in[16384];
        while (!m_stop) {
            epoll_event ev[kClients];
            const int n = epoll_wait(m_epoll, ev, kClients, 50);
            for (int k = 0; k < n; ++k) {
                const int from = static_cast<int>(ev[k].data.u32);
                const ssize_t got = recv(m_fds[from], in, sizeof in, 0);
                for (ssize_t i = 0; i < got; ++i)
                    Byte(from, in[i]);
                for (int c = 0; c <= kClients; ++c) {
                    const int to = c < kClients ? c : from;  // the taker last
                    if ((c == from && c < kClients) || m_out[to].empty())
                        continue;
                    send(m_fds[to], m_out[to].data(), m_out[to].size(), MSG_NOSIGNAL);
                    m_out[to].clear();
                }
            }
        }
    }
    void Byte(int from, char c)
    {
        std::string& line = m_line[from];
        if (c == '.')
            line.clear();
        if (line.size() < 256)
            line += c;
        if (c != '\r')
            return;
        if (line.size() >= 2 && line[1] == '#') {
            m_out[from] += ".A\r";
        } else if (line.size() >= 2 && line[1] == 'S') {
            static const char kLevels[] = "VABCDEFGHIJKLMNO";
            size_t p = 2;
            unsigned mask = 0;
            for (const char* l; p < line.size() && line[p] != '\0' && (l = strchr(kLevels, line[p])) != nullptr; ++p)
                mask |= 1u << (l - kLevels);
            int dest = 0, src = 0;
            if (mask != 0 && sscanf(line.c_str() + p, "%d,%d", &dest, &src) == 2 && dest >= 1 && dest <= kDests) {
                char update[40];
                int u = snprintf(update, sizeof update, ".U");
                for (int l = 0; l < 16; ++l)
                    if (mask & (1u << l)) {
                        m_table[dest - 1][l] = src;
                        update[u++] = kLevels[l];
                    }
                snprintf(update + u, sizeof update - static_cast<size_t>(u), "%03d,%03d\r", dest, src);
                for (std::string& out : m_out)
                    out += update;
            }
        }
        line.clear();
    }

    int m_listen = -1, m_epoll = -1;
    int m_fds[kClients] = {-1, -1, -1, -1};
    std::string m_line[kClients], m_out[kClients];
    int m_table[kDests][16] = {};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_TakeToUpdateLatency(benchmark::State& state)
{
    const int kTakes = 300;
    Card card;
    sc_test::TcpClient a, b;
    Echo echo;
    if (!card.ok || !Served(&a, 2500, kWaitMs) || !Served(&b, 3737, kWaitMs) || !echo.Start()) {
        state.SkipWithError("card or clients did not start");
        return;
    }
    std::vector<double> lat, rtt;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTakes; ++i, ++n) {
            char take[32], update[32];
            snprintf(take, sizeof take, ".SV015,%03d\r", 1 + n % 2);  // always a change
            snprintf(update, sizeof update, ".UV015,%03d\r", 1 + n % 2);
            auto t0 = Clock::now();
            a.Send(take);
            if (!b.WaitFor(update, kWaitMs)) {
                state.SkipWithError("update missing");
                return;
            }
            lat.push_back(Us(t0, Clock::now()));
            auto t1 = Clock::now();
            echo.client.Send(".UV015,001\r");
            echo.client.WaitFor(".UV015,001\r", kWaitMs);
            rtt.push_back(Us(t1, Clock::now()));
        }
    }
    const double rttMedian = Percentile(rtt, 0.5);
    const double rttP99 = Percentile(rtt, 0.99);
    state.counters["median_us"] = Percentile(lat, 0.5);
    state.counters["p99_us"] = Percentile(lat, 0.99);
    state.counters["rtt_median_us"] = rttMedian;
    state.counters["rtt_p99_us"] = rttP99;
    state.counters["median_ratio"] = rttMedian > 0 ? Percentile(lat, 0.5) / rttMedian : 0;
    state.counters["p99_ratio"] = rttMedian > 0 ? Percentile(lat, 0.99) / rttMedian : 0;
    // Against the round trip's own tail.
    state.counters["p99_to_rtt_p99"] = rttP99 > 0 ? Percentile(lat, 0.99) / rttP99 : 0;
}

// The same take with four clients connected: the update at the taking
// client itself (first), the second and the last.
void BM_TakeToUpdateFourClients(benchmark::State& state)
{
    const int kTakes = 300;
    const uint16_t ports[4] = {2500, 3737, 3739, 3740};
    Card card;
    sc_test::TcpClient c[4];
    Echo echo;
    bool ok = card.ok && echo.Start();
    for (int i = 0; i < 4 && ok; ++i)
        ok = Served(&c[i], ports[i], kWaitMs);
    if (!ok) {
        state.SkipWithError("card or clients did not start");
        return;
    }
    std::vector<double> lat[4], rtt;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTakes; ++i, ++n) {
            char take[32], update[32];
            snprintf(take, sizeof take, ".SV016,%03d\r", 1 + n % 2);
            snprintf(update, sizeof update, ".UV016,%03d\r", 1 + n % 2);
            const size_t mark[4] = {c[0].Received().size(), c[1].Received().size(), c[2].Received().size(),
                                    c[3].Received().size()};
            auto t0 = Clock::now();
            c[0].Send(take);
            // Each client's arrival time, in the order they come.
            bool seen[4] = {false, false, false, false};
            int left = 4;
            while (left > 0) {
                pollfd p[4];
                for (int k = 0; k < 4; ++k)
                    p[k] = pollfd{seen[k] ? -1 : c[k].Fd(), POLLIN, 0};
                if (poll(p, 4, kWaitMs) <= 0) {
                    state.SkipWithError("update missing");
                    return;
                }
                for (int k = 0; k < 4; ++k) {
                    if (seen[k] || p[k].revents == 0)
                        continue;
                    c[k].WaitFor(update, 1);  // reads what has come
                    if (c[k].Received().find(update, mark[k]) != std::string::npos) {
                        seen[k] = true;
                        --left;
                        lat[k].push_back(Us(t0, Clock::now()));
                    }
                }
            }
            auto t1 = Clock::now();
            echo.client.Send(".UV016,001\r");
            echo.client.WaitFor(".UV016,001\r", kWaitMs);
            rtt.push_back(Us(t1, Clock::now()));
        }
    }
    const double rttMedian = Percentile(rtt, 0.5);
    const char* const names[4] = {"first", "second", "third", "last"};
    for (int k : {0, 1, 3}) {
        state.counters[std::string(names[k]) + "_median_us"] = Percentile(lat[k], 0.5);
        state.counters[std::string(names[k]) + "_p99_us"] = Percentile(lat[k], 0.99);
    }
    state.counters["rtt_median_us"] = rttMedian;
    state.counters["second_median_ratio"] = rttMedian > 0 ? Percentile(lat[1], 0.5) / rttMedian : 0;
    state.counters["second_p99_to_rtt_p99"] =
        Percentile(rtt, 0.99) > 0 ? Percentile(lat[1], 0.99) / Percentile(rtt, 0.99) : 0;
}
BENCHMARK(BM_TakeToUpdateFourClients)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeToUpdateLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// Four clients each sending its batches at once, then a poll each (its
// answer: every take before it was read), then a take on the spare
// destination, whose update at every client means every earlier change was
// reported. Seconds from the first send to the last marker update, or -1.
double PipelinedTakes(sc_test::TcpClient* c, const std::vector<std::string>* batches, int marker)
{
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            for (const std::string& b : batches[i])
                c[i].Send(b);
        });
    for (auto& t : senders)
        t.join();
    char mark[32], markUpdate[32];
    snprintf(mark, sizeof mark, ".SV064,%03d\r", 1 + (marker % 2));
    snprintf(markUpdate, sizeof markUpdate, ".UV064,%03d\r", 1 + (marker % 2));
    for (int i = 0; i < 4; ++i)
        c[i].Send(".#01\r");
    for (int i = 0; i < 4; ++i)
        if (!c[i].WaitFor(".A\r", 60000))
            return -1;
    c[0].Send(mark);
    for (int i = 0; i < 4; ++i)
        if (!c[i].WaitFor(markUpdate, 60000))
            return -1;
    return Us(t0, Clock::now()) / 1e6;
}

void BM_TakesPerSecondFourClients(benchmark::State& state)
{
    const int kTakesPerClient = 500;
    const uint16_t ports[4] = {2500, 3737, 3739, 3740};  // the ports without renumbering
    Card card;
    sc_test::TcpClient c[4];
    bool ok = card.ok;
    for (int i = 0; i < 4 && ok; ++i)
        ok = Served(&c[i], ports[i], kWaitMs);
    if (!ok) {
        state.SkipWithError("card or clients did not start");
        return;
    }
    Echo echo[4];
    for (int i = 0; i < 4 && ok; ++i)
        ok = echo[i].Start();
    sc_test::TcpClient fan[4];
    CEpollFanOut fanOut;
    if (!ok || !fanOut.Start(fan)) {
        state.SkipWithError("no loopback echo or fan-out");
        return;
    }
    double seconds = 0, echoSeconds = 0;
    long takes = 0, mismatches = 0;
    int marker = 0;
    std::vector<double> runRates, runRatios;
    for (auto _ : state) {
        // Each client's takes, written in pieces of about 1200 bytes.
        std::vector<std::string> batches[4];
        for (int i = 0; i < 4; ++i) {
            std::string batch;
            unsigned seed = 17u * static_cast<unsigned>(i + 1) + static_cast<unsigned>(marker);
            for (int k = 0; k < kTakesPerClient; ++k) {
                seed = seed * 1103515245u + 12345u;
                char take[32];
                snprintf(take, sizeof take, ".SV%03u,%03u\r", 1 + (seed >> 8) % (kDests - 1),
                         1 + (seed >> 20) % kSources);
                batch += take;
                if (batch.size() > 1200) {
                    batches[i].push_back(batch);
                    batch.clear();
                }
            }
            batches[i].push_back(batch);
        }
        // The reference: the same bytes through four loopback echoes.
        {
            auto e0 = Clock::now();
            std::vector<std::thread> senders;
            for (int i = 0; i < 4; ++i)
                senders.emplace_back([&, i] {
                    size_t total = 0;
                    for (const std::string& b : batches[i]) {
                        echo[i].client.Send(b);
                        total += b.size();
                    }
                    std::string got;
                    echo[i].client.ReadBytes(total, kWaitMs, &got);
                });
            for (auto& t : senders)
                t.join();
            echoSeconds += Us(e0, Clock::now()) / 1e6;
        }
        ++marker;
        const double refSeconds = PipelinedTakes(fan, batches, marker);
        const double runSeconds = PipelinedTakes(c, batches, marker);
        if (runSeconds < 0 || refSeconds < 0) {
            state.SkipWithError("poll or marker update missing");
            return;
        }
        seconds += runSeconds;
        takes += 4L * kTakesPerClient;
        runRates.push_back(runSeconds > 0 ? 4.0 * kTakesPerClient / runSeconds : 0);
        runRatios.push_back(runSeconds > 0 ? refSeconds / runSeconds : 0);
    }
    // The table, by interrogation, against every client's view.
    std::vector<std::vector<int>> table(kDests, std::vector<int>(16, 1));
    {
        std::string q;
        for (int d = 1; d <= kDests; ++d) {
            char one[16];
            snprintf(one, sizeof one, ".IV%03d\r", d);
            q += one;
        }
        size_t mark = c[0].Received().size();
        c[0].Send(q);
        c[0].WaitFor(".AV064,", kWaitMs);
        c[0].WaitFor("\r", kWaitMs);
        ApplyRoutes(c[0].Received().substr(mark), 'A', &table);
    }
    for (int i = 0; i < 4; ++i) {
        std::vector<std::vector<int>> view(kDests, std::vector<int>(16, 1));
        ApplyRoutes(c[i].Received(), 'U', &view);
        for (int d = 0; d < kDests; ++d)
            if (view[static_cast<size_t>(d)][0] != table[static_cast<size_t>(d)][0]) {
                if (getenv("CARD_BENCH_DEBUG"))
                    fprintf(stderr, "client %d dest %d: view %d table %d\n", i, d + 1, view[static_cast<size_t>(d)][0],
                            table[static_cast<size_t>(d)][0]);
                ++mismatches;
            }
    }
    state.counters["takes_per_s"] = seconds > 0 ? takes / seconds : 0;
    state.counters["runs"] = static_cast<double>(runRates.size());
    state.counters["runs_at_50k"] =
        static_cast<double>(std::count_if(runRates.begin(), runRates.end(), [](double r) { return r >= 50000; }));
    state.counters["run_min_per_s"] = runRates.empty() ? 0 : *std::min_element(runRates.begin(), runRates.end());
    state.counters["run_median_per_s"] = Percentile(runRates, 0.5);
    state.counters["run_max_per_s"] = runRates.empty() ? 0 : *std::max_element(runRates.begin(), runRates.end());
    state.counters["echo_ratio"] = seconds > 0 && echoSeconds > 0 ? echoSeconds / seconds : 0;
    // Goal: at least 0.15 in every run.
    state.counters["fanout_ratio_min"] = runRatios.empty() ? 0 : *std::min_element(runRatios.begin(), runRatios.end());
    state.counters["fanout_ratio_median"] = Percentile(runRatios, 0.5);
    state.counters["card_cpus"] = sc_bench::CardCpuCount();
    state.counters["mismatches"] = static_cast<double>(mismatches);
    if (mismatches != 0)
        state.SkipWithError("a client's view differs from the route table");
}
BENCHMARK(BM_TakesPerSecondFourClients)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ReconfigureToAnswer(benchmark::State& state)
{
    Card card;
    if (!card.ok) {
        state.SkipWithError("switchctl did not start");
        return;
    }
    std::vector<double> ms;
    // The card serves a request that comes within a second of its last
    // rebuild a second after it: spaced wider, each request is timed alone.
    auto lastBuilt = Clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_until(lastBuilt + std::chrono::milliseconds(1100));
        state.ResumeTiming();
        std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
        if (!Served(c.get(), 2500, kWaitMs)) {
            state.SkipWithError("port 2500 not served");
            return;
        }
        auto t0 = Clock::now();
        c->Send(".$RECONFIGURE\r");
        if (!card.ctl.WaitFor("STARTUP: Configuration Manager Shutdown", kWaitMs)) {
            state.SkipWithError("no shutdown");
            return;
        }
        // Until a fresh connection's poll is answered.
        bool answered = false;
        while (!answered && Us(t0, Clock::now()) < 1e3 * kWaitMs) {
            c.reset(new sc_test::TcpClient);
            answered = c->Connect("127.0.0.1", 2500, 200) && c->Send(".#01\r") && c->WaitFor(".A\r", 50);
        }
        if (!answered) {
            state.SkipWithError("port 2500 did not answer again");
            return;
        }
        ms.push_back(Us(t0, Clock::now()) / 1e3);
        card.ctl.WaitFor("Protocol Manager - Start requested", kWaitMs);
        lastBuilt = Clock::now();
    }
    state.counters["reconfigure_to_answer_ms"] = Percentile(ms, 0.5);
    // Against the main loop's 100 ms wait for a request.
    state.counters["to_main_loop_wait"] = Percentile(ms, 0.5) / 100.0;
}
BENCHMARK(BM_ReconfigureToAnswer)->Iterations(3)->Unit(benchmark::kMillisecond);

// System calls of every thread of pid (strace -c -f attached to it) while
// work() runs; -1 if strace is missing or failed.
double SyscallsDuring(pid_t pid, const sc_test::CardRoot& root, const std::function<void()>& work, double* pSeconds)
{
    const std::string out = root.Path() + "/strace.txt";
    sc_test::Child tracer;
    if (!tracer.Start("/usr/bin/strace", {"-c", "-f", "-o", out, "-p", std::to_string(pid)}) ||
        !tracer.WaitFor("attached", kWaitMs))
        return -1;
    // strace reports every thread attached before it counts.
    usleep(100000);
    auto t0 = Clock::now();
    work();
    *pSeconds = Us(t0, Clock::now()) / 1e6;
    tracer.Signal(SIGINT);
    if (!tracer.WaitExit(kWaitMs))
        return -1;
    // "100.00    0.001234           1      1234        12 total"
    std::istringstream in(ReadFile(out));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        std::string x;
        while (f >> x)
            w.push_back(x);
        if (w.size() >= 5 && w.back() == "total")
            return atof(w[3].c_str());
    }
    return -1;
}

void BM_SyscallsPerTake(benchmark::State& state)
{
    const int kTakes = 200;
    Card card;
    sc_test::TcpClient a, b;
    if (!card.ok || !Served(&a, 2500, kWaitMs) || !Served(&b, 3737, kWaitMs)) {
        state.SkipWithError("card or clients did not start");
        return;
    }
    double perTake = 0, idlePerS = 0;
    for (auto _ : state) {
        // What the idle card calls on its own in the same time is not the take's.
        double idleS = 0;
        const double idle = SyscallsDuring(card.ctl.Pid(), card.root, [] { usleep(300000); }, &idleS);
        double takeS = 0;
        int n = 0;
        bool ok = true;
        const double busy = SyscallsDuring(card.ctl.Pid(), card.root,
                                           [&] {
                                               for (; n < kTakes && ok; ++n) {
                                                   char take[32], update[32];
                                                   snprintf(take, sizeof take, ".SV017,%03d\r", 1 + n % 2);
                                                   snprintf(update, sizeof update, ".UV017,%03d\r", 1 + n % 2);
                                                   ok = a.Send(take) && b.WaitFor(update, kWaitMs) &&
                                                        a.WaitFor(update, kWaitMs);
                                               }
                                           },
                                           &takeS);
        if (idle < 0 || busy < 0 || !ok || idleS <= 0) {
            state.SkipWithError("strace not usable, or an update missing");
            return;
        }
        idlePerS = idle / idleS;
        perTake = (busy - idlePerS * takeS) / kTakes;
    }
    state.counters["syscalls_per_take"] = perTake;
    state.counters["idle_syscalls_per_s"] = idlePerS;
}
BENCHMARK(BM_SyscallsPerTake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
