// Sequential GetRequests for sysName.0, one at a time over loopback UDP:
// netmibd (with the stand-in subagent behind it) against Debian's own snmpd
// on the same machine, reported as a ratio of requests per second in one
// run. Without snmpd the reference is skipped and no ratio is printed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "snmp/agent/snmp_asn1.h"
#include "tests/support/harness.h"

namespace {

const uint16_t kSnmpdPort = 1161;
double g_rate[2];  // netmibd, snmpd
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

void RunGets(benchmark::State& state, int which, uint16_t port, const char* community)
{
    if (!g_ready[which]) {
        state.SkipWithError(which == 0 ? "netmibd did not start" : "snmpd is not installed or did not start");
        return;
    }
    sc_test::UdpSocket udp;
    if (!udp.Bind("127.0.0.1", 0)) {
        state.SkipWithError("no UDP socket");
        return;
    }
    const std::string req = GetRequest(community);
    std::string answer;
    for (auto _ : state) {
        if (!udp.SendTo("127.0.0.1", port, req) || !udp.Receive(&answer, 2000)) {
            state.SkipWithError("no answer");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_NetmibdGet(benchmark::State& state)
{
    RunGets(state, 0, 161, "benchro");
}

void BM_SnmpdGet(benchmark::State& state)
{
    RunGets(state, 1, kSnmpdPort, "benchro");
}

BENCHMARK(BM_NetmibdGet)->UseRealTime();
BENCHMARK(BM_SnmpdGet)->UseRealTime();

// Keeps each benchmark's rate for the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            // GetAdjustedRealTime() is the time of one iteration, in time_unit.
            double rate = 1.0 / r.GetAdjustedRealTime() *
                          (r.time_unit == benchmark::kNanosecond ? 1e9 : r.time_unit == benchmark::kMicrosecond ? 1e6 : 1e3);
            g_rate[r.benchmark_name().find("Snmpd") != std::string::npos ? 1 : 0] = rate;
        }
    }
};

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

}  // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!sc_test::EnterPrivateNetwork(&why)) {
        fprintf(stderr, "snmp_get_bench: no private network namespace (%s): nothing measured\n", why.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);

    sc_test::CardRoot root;
    root.WriteFile("sub/table.txt", "commstr benchro benchrw\nvalue 2 -1 str bench-card\n");
    root.WriteFile("snmpd/snmpd.conf", "rocommunity benchro 127.0.0.1\nsysName bench-card\n");
    Ip({"link", "add", "snmp0", "type", "veth", "peer", "name", "snmp1"});
    Ip({"addr", "add", "192.0.2.1/24", "dev", "snmp0"});
    Ip({"link", "set", "snmp0", "up"});
    Ip({"link", "set", "snmp1", "up"});

    sc_test::Child sub, agent, snmpd;
    if (sub.Start(sc_test::BinPath("snmpsub"), {"--table", root.Path() + "/sub/table.txt"}) &&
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

    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_rate[0] > 0 && g_rate[1] > 0)
        printf("netmibd / snmpd sequential Get rate: %.3f (%.0f vs %.0f per second)\n", g_rate[0] / g_rate[1],
               g_rate[0], g_rate[1]);
    fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
