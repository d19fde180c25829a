// Take-to-update-handler latency and takes per second through the protocol
// manager with all 18 protocols active (controller mode). Each figure is
// also given as a ratio to a reference measured in the same run: one
// semaphore hand-off to another thread and back.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "platform_linux/platform_services.h"
#include "tests/support/stub_protocol.h"

namespace {

const int kProtocols = 18;
const TSrcDest kMarkerDest = 63;
const int kMarkerLevel = 15;

PlatformSemaphoreType g_allSeenSem;
PlatformSemaphoreHandle g_allSeen = nullptr;
std::atomic<int> g_seen{0};
std::atomic<int> g_target{0};
std::atomic<TSrcDest> g_markerSource{0};
std::atomic<long> g_handlerCalls{0};

// A protocol whose peer costs nothing: the measured work is the base's.
class CBenchProtocol : public sc_test::CStubProtocol {
public:
    explicit CBenchProtocol(eProtocols type) : sc_test::CStubProtocol(type, "BENCH") {}
    void ProcessProtocol() override
    {
        while (ProtocolThreadAlive())
            CPlatformServices::ThreadSleepMs(5);
    }
    bool OnRouteUpdate(TSrcDest dest, TLevel levels) override
    {
        const bool r = CProtocol::OnRouteUpdate(dest, levels);
        ++g_handlerCalls;
        if (dest == kMarkerDest && (levels & (1u << kMarkerLevel)) != 0 &&
            GetConnectedSource(dest, kMarkerLevel) == g_markerSource.load()) {
            if (++g_seen == g_target.load())
                CPlatformServices::SemaphorePost(g_allSeen);
        }
        return r;
    }
};

struct SRig {
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    CBenchProtocol* prots[kProtocols];
};

const eProtocols kKinds[kProtocols] = {
    PROTOCOL_ZELNOR,          PROTOCOL_ZELNOR,        PROTOCOL_ZELNOR,         PROTOCOL_ZELNOR,
    PROTOCOL_ZELNOR,          PROTOCOL_ZELNOR,        PROTOCOL_ZELNOR,         PROTOCOL_PROBEL_SWP02,
    PROTOCOL_PROBEL_SWP02,    PROTOCOL_PROBEL_SWP02,  PROTOCOL_PROBEL_SWP02,   PROTOCOL_IVEBUS_SLAVE,
    PROTOCOL_VEBUS_DUMB,      PROTOCOL_VEBUS_KRT_ROUTER, PROTOCOL_ZIRODOZIRE, PROTOCOL_ZELNOR_ROUTER,
    PROTOCOL_ZELNOR_ROUTER,   PROTOCOL_ZELNOR_ROUTER,
};

// Built once for the process; protocol threads never end.
SRig* Rig()
{
    static SRig* rig = [] {
        char dir[] = "/tmp/routing_bench.XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            std::string path = std::string(dir) + "/nvram.bin";
            platform_sramOpen(path.c_str());
            unlink(path.c_str());  // the mapping stays; nothing is left behind
            rmdir(dir);
        }
        g_allSeen = CPlatformServices::SemaphoreAllocate(&g_allSeenSem, 0);
        SRig* r = new SRig;
        for (int i = 0; i < kProtocols; ++i) {
            r->prots[i] = new CBenchProtocol(kKinds[i]);
            r->pm.RegisterTestProtocol(r->prots[i]);
        }
        r->devices.Init();
        r->pm.Init(&r->config, &r->devices, nullptr);
        r->pm.SetRouteTableMode(RT_MODE_SC);
        for (int i = 0; i < kProtocols; ++i) {
            CProtocol* p = r->pm.AllocateProtocol(kKinds[i]);
            p->Init(&r->pm);
            r->pm.AddProtocol(p, p);
        }
        r->pm.SetUseLocalLockSupport(true);
        r->pm.Start();
        return r;
    }();
    return rig;
}

// Takes a fresh marker source on the marker entry and waits until every
// update thread has handled it (and so everything queued before it).
void TakeMarkerAndWait(SRig* r)
{
    static TSrcDest next = 0;
    next = static_cast<TSrcDest>((next + 1) % 64);
    g_markerSource = next;
    g_seen = 0;
    g_target = kProtocols;
    r->prots[0]->ReceiveXptTake(next, kMarkerDest, static_cast<TLevel>(1u << kMarkerLevel));
    CPlatformServices::SemaphorePend(g_allSeen);
}

// Reference: one hand-off to another thread and back through two semaphores.
double ReferenceHandoffNs()
{
    static double ns = [] {
        PlatformSemaphoreType a, b;
        PlatformSemaphoreHandle ha = CPlatformServices::SemaphoreAllocate(&a, 0);
        PlatformSemaphoreHandle hb = CPlatformServices::SemaphoreAllocate(&b, 0);
        const int kRounds = 20000;
        struct SArgs {
            PlatformSemaphoreHandle a, b;
        };
        static SArgs args;
        args = SArgs{ha, hb};
        static std::atomic<bool> done{false};
        PlatformThreadType t;
        CPlatformServices::ThreadStart(
            &t,
            [](void*) {
                for (int i = 0; i < kRounds; ++i) {
                    CPlatformServices::SemaphorePend(args.a);
                    CPlatformServices::SemaphorePost(args.b);
                }
                done = true;
            },
            nullptr, 10 * 1024, "REF");
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            CPlatformServices::SemaphorePost(ha);
            CPlatformServices::SemaphorePend(hb);
        }
        const auto t1 = std::chrono::steady_clock::now();
        while (!done)
            CPlatformServices::ThreadSleepMs(1);
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
    }();
    return ns;
}

// One take, timed until the last of the 18 update handlers has run.
void BM_TakeToUpdateHandlerLatency(benchmark::State& state)
{
    SRig* r = Rig();
    const double refNs = ReferenceHandoffNs();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        TakeMarkerAndWait(r);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(state.iterations());
    state.counters["ref_handoff_ns"] = refNs;
    // Time per take in units of the reference hand-off.
    state.counters["latency_in_refs"] = ns / static_cast<double>(state.iterations()) / refNs;
}
BENCHMARK(BM_TakeToUpdateHandlerLatency)->UseRealTime()->MinTime(0.5);

// A burst of takes on distinct entries from one protocol thread, timed until
// every update thread has drained it; superseded updates merge as designed.
void BM_TakesPerSecond(benchmark::State& state)
{
    SRig* r = Rig();
    const double refNs = ReferenceHandoffNs();
    const int kBurst = static_cast<int>(state.range(0));
    long takes = 0;
    const long callsBefore = g_handlerCalls.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            const TSrcDest dest = static_cast<TSrcDest>(i % 63);
            const int level = (i / 63) % 15;
            r->prots[i % kProtocols]->ReceiveXptTake(static_cast<TSrcDest>((i + takes) % 64), dest,
                                                     static_cast<TLevel>(1u << level));
        }
        TakeMarkerAndWait(r);
        takes += kBurst;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(takes);
    state.counters["handler_calls_per_take"] =
        takes > 0 ? static_cast<double>(g_handlerCalls.load() - callsBefore) / static_cast<double>(takes) : 0;
    // Takes completed in the time of one reference hand-off.
    state.counters["takes_per_ref"] = ns > 0 ? static_cast<double>(takes) * refNs / ns : 0;
}
BENCHMARK(BM_TakesPerSecond)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(0.5);

}  // namespace
