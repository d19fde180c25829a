// emberd beside switchctl on the sample card, each figure against a
// reference taken in the same run:
// - a take on 2500 to the connection update at a subscribed consumer,
//   median and 99th percentile, against the same take's ".U" at a plain
//   Zelnor client on 3737; with 1 and with 16 subscribed consumers (the
//   figure is the last consumer's, the others read what they get), on one
//   level and on all 16 at once (to the last level's connection); an update
//   has arrived when the read that brought it returned, and the test
//   consumer's dump of it into text is reported apart;
// - a full expand of the tree (every node, matrix, label, lock and salvo,
//   requests pipelined) against reading the same table through a Zelnor
//   port (names, interrogates, locks, salvo lists, pipelined);
// - emberd's CPU time per second while idle with 16 subscribed consumers,
//   beside the card's own in the same window.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ember/card.h"
#include "tests/ember/ember_card.h"

namespace {

using Clock = std::chrono::steady_clock;
using ember_test::CConsumer;

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct SRig {
    ember_test::SEmberCard Card;
    sc_test::TcpClient Taker;   // 2500
    sc_test::TcpClient Plain;   // 3737: the reference client
    std::vector<std::unique_ptr<CConsumer>> Consumers;
    bool Ok = false;

    // Each consumer lists the first `levels` matrices.
    explicit SRig(int consumers, unsigned levels = 1)
    {
        if (!Card.StartCard() || !Card.StartEmberd() || !Taker.ConnectWithin("127.0.0.1", 2500, 10000) ||
            !Plain.ConnectWithin("127.0.0.1", 3737, 10000))
            return;
        for (int i = 0; i < consumers; ++i) {
            Consumers.emplace_back(new CConsumer);
            CConsumer& c = *Consumers.back();
            if (!c.Connect())
                return;
            const bool up = sc_test::Eventually(
                [&] {
                    c.Send(ember_test::GetDirectory({1, 1, 3}, ember::kGlowParameter));
                    return c.WaitFor("parameter 1.1.3 value=true", 200);
                },
                10000);
            if (!up)
                return;
            for (uint32_t m = 1; m <= levels; ++m)
                if (!c.Send(ember_test::GetDirectory({1, 2, m}, ember::kGlowMatrix)) ||
                    !c.WaitFor("connection 1.2." + std::to_string(m) + " target=63 "))
                    return;
        }
        Ok = true;
    }
};

// CPU time of every thread of pid so far, in seconds.
double CpuSeconds(pid_t pid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    double ns = 0;
    DIR* d = opendir(task.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = fopen((task + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr)
            continue;
        double v = 0;
        if (fscanf(f, "%lf", &v) == 1)
            ns += v;
        fclose(f);
    }
    closedir(d);
    return ns / 1e9;
}

// Arguments: consumers, levels taken at once (the figure is the last level's
// connection at the last consumer, against the take's ".U" at the plain client).
void BM_TakeToConnectionUpdate(benchmark::State& state)
{
    const unsigned levels = static_cast<unsigned>(state.range(1));
    SRig rig(static_cast<int>(state.range(0)), levels);
    if (!rig.Ok) {
        state.SkipWithError("card or emberd did not start");
        return;
    }
    CConsumer& last = *rig.Consumers.back();
    const std::string letters = std::string(ember::kCardLevelLetters).substr(0, levels);
    std::vector<double> plain, ember, decode;
    int take = 0;
    const double emberCpu0 = CpuSeconds(rig.Card.emberd.Pid()), cardCpu0 = CpuSeconds(rig.Card.card.Pid());
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i, ++take) {
            const int source = 2 + take % 60;
            char line[48], update[48], conn[96];
            snprintf(line, sizeof line, ".S%s007,%03d\r", letters.c_str(), source);
            snprintf(update, sizeof update, ".U%s007,%03d\r", letters.c_str(), source);
            snprintf(conn, sizeof conn, "connection 1.2.%u target=6 sources=[%d] operation=0 disposition=1", levels,
                     source - 1);
            const auto t0 = Clock::now();
            rig.Taker.Send(line);
            bool plainSeen = false, emberSeen = false;
            Clock::time_point tPlain, tEmber, tDecoded;
            while (!(plainSeen && emberSeen) && Ms(t0, Clock::now()) < 5000) {
                pollfd p[2] = {{rig.Plain.Fd(), POLLIN, 0}, {last.Fd(), POLLIN, 0}};
                poll(p, 2, 1000);
                if (!plainSeen && (p[0].revents & POLLIN) != 0 && rig.Plain.WaitFor(update, 1)) {
                    plainSeen = true;
                    tPlain = Clock::now();
                }
                // arrived when the read that brought it returned; the test
                // consumer's dump of it into text lines is its own time
                if (!emberSeen && last.Seen(conn)) {
                    emberSeen = true;
                    tEmber = last.ReadAt();
                    tDecoded = Clock::now();
                }
            }
            if (!plainSeen || !emberSeen) {
                state.SkipWithError("an update did not come");
                return;
            }
            plain.push_back(Ms(t0, tPlain));
            ember.push_back(Ms(t0, tEmber));
            decode.push_back(Ms(tEmber, tDecoded));
            // the others read what they are sent, as consumers do, out of the time measured
            for (auto& c : rig.Consumers) {
                uint8_t sink[16 * 1024];
                while (c.get() != &last && recv(c->Fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        }
    }
    // CPU time per take, emberd's against the card's for the same takes
    const double emberCpu = CpuSeconds(rig.Card.emberd.Pid()) - emberCpu0;
    const double cardCpu = CpuSeconds(rig.Card.card.Pid()) - cardCpu0;
    state.counters["emberd_cpu_us_per_take"] = 1e6 * emberCpu / static_cast<double>(take);
    state.counters["card_cpu_us_per_take"] = 1e6 * cardCpu / static_cast<double>(take);
    const double pm = Percentile(plain, 0.5), em = Percentile(ember, 0.5);
    const double p99 = Percentile(plain, 0.99), e99 = Percentile(ember, 0.99);
    state.counters["ember_median_ms"] = em;
    state.counters["zelnor_median_ms"] = pm;
    state.counters["median_ratio"] = pm > 0 ? em / pm : 0;
    state.counters["ember_p99_ms"] = e99;
    state.counters["zelnor_p99_ms"] = p99;
    state.counters["p99_ratio"] = p99 > 0 ? e99 / p99 : 0;
    state.counters["consumer_dump_median_ms"] = Percentile(decode, 0.5);
}
BENCHMARK(BM_TakeToConnectionUpdate)
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({1, 16})
    ->Args({16, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_FullExpandAgainstZelnorRead(benchmark::State& state)
{
    SRig rig(1);
    if (!rig.Ok) {
        state.SkipWithError("card or emberd did not start");
        return;
    }
    CConsumer& c = *rig.Consumers.back();
    std::vector<double> ember, zelnor;
    for (auto _ : state) {
        // the tree, every request sent at once; the last answer ends it
        std::vector<std::vector<uint32_t>> nodes = {{}, {1}, {1, 1}, {1, 2}, {1, 2, 17}, {1, 2, 17, 1},
                                                    {1, 2, 17, 2}, {1, 3}, {1, 4}};
        auto t0 = Clock::now();
        for (const auto& n : nodes)
            c.Send(ember_test::GetDirectory(n));
        for (uint32_t m = 1; m <= 16; ++m)
            c.Send(ember_test::GetDirectory({1, 2, m}, ember::kGlowMatrix));
        if (!c.WaitFor("connection 1.2.16 target=63 ")) {
            state.SkipWithError("the expand did not end");
            return;
        }
        ember.push_back(Ms(t0, Clock::now()));
        // the same through Zelnor: names, every destination on all levels, locks, salvo lists
        std::string batch;
        char l[64];
        for (int i = 1; i <= 16; ++i) {
            snprintf(l, sizeof l, ".RL%c\r", ember::kCardLevelLetters[i - 1]);
            batch += l;
        }
        for (int i = 1; i <= 64; ++i) {
            snprintf(l, sizeof l, ".RS%03d\r.RD%03d\r.IVABCDEFGHIJKLMNO%03d\r", i, i, i);
            batch += l;
        }
        batch += ".BI1-64\r";
        for (int q = 1; q <= 250; ++q) {
            snprintf(l, sizeof l, ".QL%d\r", q);
            batch += l;
        }
        batch += ".#01\r";
        t0 = Clock::now();
        rig.Plain.Send(batch);
        if (!rig.Plain.WaitFor(".A\r", 10000)) {
            state.SkipWithError("the Zelnor read did not end");
            return;
        }
        zelnor.push_back(Ms(t0, Clock::now()));
    }
    const double e = Percentile(ember, 0.5), z = Percentile(zelnor, 0.5);
    state.counters["expand_ms"] = e;
    state.counters["zelnor_read_ms"] = z;
    state.counters["ratio"] = z > 0 ? e / z : 0;
}
BENCHMARK(BM_FullExpandAgainstZelnorRead)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleWithSixteenConsumers(benchmark::State& state)
{
    SRig rig(16);
    if (!rig.Ok) {
        state.SkipWithError("card or emberd did not start");
        return;
    }
    double emberS = 0, cardS = 0, wallS = 0;
    for (auto _ : state) {
        const double e0 = CpuSeconds(rig.Card.emberd.Pid()), c0 = CpuSeconds(rig.Card.card.Pid());
        const auto t0 = Clock::now();
        rig.Card.emberd.QuietFor("never printed", 2000);  // the idle window measured
        wallS += Ms(t0, Clock::now()) / 1000.0;
        emberS += CpuSeconds(rig.Card.emberd.Pid()) - e0;
        cardS += CpuSeconds(rig.Card.card.Pid()) - c0;
    }
    state.counters["emberd_cpu_ms_per_s"] = wallS > 0 ? 1000.0 * emberS / wallS : 0;
    state.counters["card_cpu_ms_per_s"] = wallS > 0 ? 1000.0 * cardS / wallS : 0;
}
BENCHMARK(BM_IdleWithSixteenConsumers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
