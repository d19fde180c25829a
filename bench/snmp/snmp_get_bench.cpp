// Sequential GetRequests for sysName.0, one at a time over loopback UDP:
// netmibd, which asks the stand-in subagent for the value over its link,
// against Debian's own snmpd, which answers it itself, on the same machine.
// The two are measured in alternating blocks of Gets over several rounds, so
// that both see the same load on a shared machine; printed are each round's
// ratio of requests per second, their median and their spread. Without
// snmpd the reference is skipped and no ratio is printed.
//
// Options of its own: --rounds=N (9), --gets=N (1000 per agent and round;
// 3 rounds of 200 with --benchmark_min_time=0) and --cpus=N, which keeps
// everything on N CPUs (1 by default, as on the card's single core; 0
// leaves placement to the scheduler). A Get through netmibd wakes
// a thread five times (netmibd's main thread twice, its receiving thread,
// the subagent, the client), one through snmpd twice, so netmibd pays more
// for wake-ups that land on idle CPUs of a large machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/support/bench_main.h"
#include "snmp/agent/snmp_asn1.h"
#include "tests/support/harness.h"

namespace {

const uint16_t kSnmpdPort = 1161;
const int kMaxRounds = 50;
int g_rounds = 9;
int g_gets = 1000;
int g_cpus = 1;  // the card's single core; 0: wherever the scheduler likes
double g_rate[kMaxRounds][2];    // per round: netmibd, snmpd
double g_median[kMaxRounds][2];  // median time of one Get, seconds
bool g_ready[2];

std::string GetRequest(const char* community)
{
    static const uint32_t sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    uint8_t buf[128];
    CBerWriter w(buf, sizeof buf);
    size_t msg = w.BeginSequence(ASN_SEQUENCE);
    w.WriteInt(ASN_INTEGER, 0);
    w.WriteOctets(ASN_OCTET_STR, reinterpret_cast<const uint8_t*>(community), strlen(community));
    size_t pdu = w.BeginSequence(0xA0);
    w.WriteInt(ASN_INTEGER, 1);
    w.WriteInt(ASN_INTEGER, 0);
    w.WriteInt(ASN_INTEGER, 0);
    size_t list = w.BeginSequence(ASN_SEQUENCE);
    size_t vb = w.BeginSequence(ASN_SEQUENCE);
    w.WriteOid(sysName, 9);
    w.WriteNull(ASN_NULL);
    w.EndSequence(vb);
    w.EndSequence(list);
    w.EndSequence(pdu);
    w.EndSequence(msg);
    return std::string(reinterpret_cast<char*>(buf), w.Length());
}

bool Get(sc_test::UdpSocket* udp, uint16_t port, const std::string& req, std::string* answer)
{
    return udp->SendTo("127.0.0.1", port, req) && udp->Receive(answer, 2000);
}

double Seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Median(std::vector<double>* v)
{
    if (v->empty())
        return 0;
    std::sort(v->begin(), v->end());
    size_t n = v->size();
    return n % 2 == 1 ? (*v)[n / 2] : ((*v)[n / 2 - 1] + (*v)[n / 2]) / 2;
}

// One round: g_gets Gets on each agent, in alternating blocks of kBlock, so
// that a change of load on the machine falls on both alike.
void RunRound(benchmark::State& state, int round)
{
    static const int kBlock = 50;
    static const uint16_t kPorts[2] = {161, kSnmpdPort};
    if (!g_ready[0] || !g_ready[1]) {
        state.SkipWithError(!g_ready[0] ? "netmibd did not start" : "snmpd is not installed or did not start");
        return;
    }
    sc_test::UdpSocket udp[2];
    if (!udp[0].Bind("127.0.0.1", 0) || !udp[1].Bind("127.0.0.1", 0)) {
        state.SkipWithError("no UDP socket");
        return;
    }
    const std::string req = GetRequest("benchro");
    std::string answer;
    double spent[2] = {0, 0};
    std::vector<double> each[2];
    each[0].reserve(g_gets);
    each[1].reserve(g_gets);
    for (auto _ : state) {
        for (int done = 0; done < g_gets; done += kBlock) {
            const int n = std::min(kBlock, g_gets - done);
            for (int k = 0; k < 2; ++k) {
                // Who goes first alternates, so a drift in load favours neither.
                const int which = (k + round + done / kBlock) % 2;
                double t = Seconds();
                for (int i = 0; i < n; ++i) {
                    if (!Get(&udp[which], kPorts[which], req, &answer)) {
                        state.SkipWithError(which == 0 ? "no answer from netmibd" : "no answer from snmpd");
                        return;
                    }
                    const double now = Seconds();
                    each[which].push_back(now - t);
                    spent[which] += now - t;
                    t = now;
                }
            }
        }
    }
    g_rate[round][0] = g_gets / spent[0];
    g_rate[round][1] = g_gets / spent[1];
    for (int k = 0; k < 2; ++k)
        g_median[round][k] = Median(&each[k]);
    state.counters["netmibd_per_s"] = g_rate[round][0];
    state.counters["snmpd_per_s"] = g_rate[round][1];
    state.counters["ratio"] = g_rate[round][0] / g_rate[round][1];
    state.counters["netmibd_median_us"] = g_median[round][0] * 1e6;
    state.counters["snmpd_median_us"] = g_median[round][1] * 1e6;
}

// A few untimed Gets first, so that neither's first round pays for cold caches.
void Warm(uint16_t port)
{
    sc_test::UdpSocket udp;
    std::string answer;
    const std::string req = GetRequest("benchro");
    if (udp.Bind("127.0.0.1", 0))
        for (int i = 0; i < 200 && Get(&udp, port, req, &answer); ++i) {
        }
}

void Register(int round)
{
    std::string name = "BM_NetmibdVsSnmpdGet/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(name.c_str(), [round](benchmark::State& st) { RunRound(st, round); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void PrintRatios()
{
    std::vector<double> ratios, typical;
    for (int r = 0; r < g_rounds; ++r) {
        if (g_rate[r][0] <= 0 || g_rate[r][1] <= 0)
            continue;
        double q = g_rate[r][0] / g_rate[r][1];
        double m = g_median[r][1] / g_median[r][0];
        ratios.push_back(q);
        typical.push_back(m);
        printf("round %d: netmibd %.0f, snmpd %.0f Gets per second, ratio %.3f; median Get %.1f vs %.1f us, ratio %.3f\n",
               r, g_rate[r][0], g_rate[r][1], q, g_median[r][0] * 1e6, g_median[r][1] * 1e6, m);
    }
    if (ratios.empty())
        return;
    const double rate = Median(&ratios);  // sorts them too
    printf("netmibd / snmpd sequential Get rate: median %.3f over %zu rounds (spread %.3f to %.3f)\n", rate,
           ratios.size(), ratios.front(), ratios.back());
    // The time of a typical Get leaves out the stalls a loaded machine puts
    // on either, which the rate counts in full.
    const double byTime = Median(&typical);
    printf("netmibd / snmpd by the median time of one Get: median %.3f (spread %.3f to %.3f)\n", byTime,
           typical.front(), typical.back());
}

// --rounds=N, --gets=N and --cpus=N, taken out of argv before the library sees it. A
// run with --benchmark_min_time=0 (a smoke test) does 3 rounds of 200 unless
// told otherwise.
void TakeOwnOptions(int* argc, char** argv)
{
    int rounds = 0, gets = 0;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::min(kMaxRounds, atoi(argv[i] + 9)));
            continue;
        }
        if (strncmp(argv[i], "--gets=", 7) == 0) {
            gets = std::max(1, atoi(argv[i] + 7));
            continue;
        }
        if (strncmp(argv[i], "--cpus=", 7) == 0) {
            g_cpus = std::max(0, atoi(argv[i] + 7));
            continue;
        }
        if (strcmp(argv[i], "--benchmark_min_time=0") == 0) {
            g_rounds = 3;
            g_gets = 200;
        }
        argv[out++] = argv[i];
    }
    *argc = out;
    if (rounds > 0)
        g_rounds = rounds;
    if (gets > 0)
        g_gets = gets;
}

// Keeps this process and the agents it starts on the first n CPUs it may use.
bool PinToCpus(int n)
{
    cpu_set_t allowed, use;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    CPU_ZERO(&use);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &use);
            ++taken;
        }
    }
    return sched_setaffinity(0, sizeof use, &use) == 0;
}

bool Exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool Ip(const std::vector<std::string>& args)
{
    int code = -1;
    std::string out;
    return sc_test::RunProgram(Exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip", args, "", 10000, &out, &code) &&
           code == 0;
}

// The agents live from before the runs to after them.
struct SAgents {
    sc_test::CardRoot root;
    sc_test::Child sub, agent, snmpd;
};
SAgents* g_agents = nullptr;

void StartAgents()
{
    if (g_cpus > 0) {
        if (PinToCpus(g_cpus))
            printf("on %d CPU%s: the benchmark, netmibd, snmpsub and snmpd\n", g_cpus, g_cpus == 1 ? "" : "s");
        else
            printf("could not keep to %d CPUs: measured where the scheduler placed them\n", g_cpus);
    }

    g_agents = new SAgents;
    sc_test::CardRoot& root = g_agents->root;
    root.WriteFile("sub/table.txt", "commstr benchro benchrw\nvalue 2 -1 str bench-card\n");
    // Neither side logs a line per request into the pipe the harness reads:
    // snmpd's line per connection goes, as snmpsub's per GET does.
    root.WriteFile("snmpd/snmpd.conf",
                   "rocommunity benchro 127.0.0.1\nsysName bench-card\ndontLogTCPWrappersConnects yes\n");
    Ip({"link", "add", "snmp0", "type", "veth", "peer", "name", "snmp1"});
    Ip({"addr", "add", "192.0.2.1/24", "dev", "snmp0"});
    Ip({"link", "set", "snmp0", "up"});
    Ip({"link", "set", "snmp1", "up"});

    sc_test::Child &sub = g_agents->sub, &agent = g_agents->agent, &snmpd = g_agents->snmpd;
    if (sub.Start(sc_test::BinPath("snmpsub"), {"--quiet", "--table", root.Path() + "/sub/table.txt"}) &&
        sub.WaitFor("listening", 5000) &&
        agent.Start(sc_test::BinPath("netmibd"), {"--root", root.Path(), "--interface", "snmp0"}) &&
        agent.WaitFor("Connected", 10000) && sub.WaitFor("COMMSTR", 5000))
        g_ready[0] = true;

    if (Exists("/usr/sbin/snmpd")) {
        sc_test::Child::Options o;
        o.env = {"SNMP_PERSISTENT_DIR=" + root.Path() + "/snmpd", "MIBS=", "HOME=" + root.Path()};
        if (snmpd.Start("/usr/sbin/snmpd",
                        {"-f", "-Lo", "-C", "-c", root.Path() + "/snmpd/snmpd.conf", "-p", root.Path() + "/snmpd/pid",
                         "udp:127.0.0.1:" + std::to_string(kSnmpdPort)},
                        o) &&
            snmpd.WaitFor("NET-SNMP version", 10000))
            g_ready[1] = true;
    } else {
        printf("snmpd is not installed: no reference measured\n");
    }

    if (g_ready[0])
        Warm(161);
    if (g_ready[1])
        Warm(kSnmpdPort);
    for (int r = 0; r < g_rounds; ++r)
        Register(r);
}

void StopAgents()
{
    PrintRatios();
    fflush(stdout);
    delete g_agents;
    g_agents = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    sc_bench::SMainSteps steps;
    steps.takeOptions = TakeOwnOptions;
    steps.beforeRuns = StartAgents;
    steps.afterRuns = StopAgents;
    steps.statusWithoutNetwork = 0;
    return sc_bench::Main(argc, argv, steps);
}
