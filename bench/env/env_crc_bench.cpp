// CRC-32 of a 128 KiB boot-environment block: ours against zlib's crc32 in
// the same run. EnvCrcVsZlib times both on the same block in each iteration
// and reports env_over_zlib, the ratio of our time to zlib's (below 1: ours
// is faster).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "env/env_crc.h"

namespace {

constexpr size_t kBlock = 128 * 1024;

const std::vector<uint8_t>& Block()
{
    static const std::vector<uint8_t> s_block = [] {
        std::vector<uint8_t> v(kBlock);
        std::mt19937 gen(42);
        for (auto& b : v)
            b = static_cast<uint8_t>(gen());
        return v;
    }();
    return s_block;
}

void BM_EnvCrc32(benchmark::State& state)
{
    const auto& b = Block();
    for (auto _ : state)
        benchmark::DoNotOptimize(env::crc32(0, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_EnvCrc32);

void BM_ZlibCrc32(benchmark::State& state)
{
    const auto& b = Block();
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_ZlibCrc32);

void BM_EnvCrcVsZlib(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto& b = Block();
    Clock::duration ours{}, theirs{};
    bool oursFirst = true;
    for (auto _ : state) {
        // Alternate the order so neither always runs on a warmer cache.
        for (int k = 0; k < 2; ++k) {
            const bool runOurs = (k == 0) == oursFirst;
            const auto t0 = Clock::now();
            if (runOurs)
                benchmark::DoNotOptimize(env::crc32(0, b.data(), b.size()));
            else
                benchmark::DoNotOptimize(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
            (runOurs ? ours : theirs) += Clock::now() - t0;
        }
        oursFirst = !oursFirst;
    }
    const double n = static_cast<double>(state.iterations());
    const double oursS = std::chrono::duration<double>(ours).count();
    const double theirsS = std::chrono::duration<double>(theirs).count();
    if (oursS > 0 && theirsS > 0) {
        state.counters["env_MiBps"] = n * kBlock / oursS / (1024.0 * 1024.0);
        state.counters["zlib_MiBps"] = n * kBlock / theirsS / (1024.0 * 1024.0);
        state.counters["env_over_zlib"] = oursS / theirsS;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_EnvCrcVsZlib);

}  // namespace
