// Speed of reading a compressed panel file the way the parser does (one byte
// at a time through the card's decoding chain), as a ratio against reading
// the same text plain through a stream, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"
#include "lib/util/estreambuf.h"
#include "lib/util/evecbuf.h"

namespace {

// One encoder work area, allocated on first use and lent to every CfgEncode call here. The pointer
// stays owned by this function, so callers must not delete it.
SCfgCodecWork* Work()
{
    static std::unique_ptr<SCfgCodecWork> s_work(new SCfgCodecWork);
    return s_work.get();
}

const std::string& Text()
{
    static std::string s_text;
    if (s_text.empty()) {
        s_text = "#";
        // The size is tested before each line is added, so the text ends on a whole line at or
        // just past 1 MiB. For m = 13 the line has button 14, type 0, value 20 (403 % 64 + 1) and
        // name "VTR 13".
        for (int m = 1; s_text.size() < (1u << 20); ++m)
            s_text += "  MenuButtons " + std::to_string(m % 80 + 1) + " { type = " + std::to_string(m % 13) +
                      "; value = " + std::to_string((m * 31) % 64 + 1) + "; name = \"VTR " +
                      std::to_string(m % 97) + "\"; }\n";
    }
    return s_text;
}

const std::vector<unsigned char>& Packed(eCfgCodec codec)
{
    // The codec's own value is the index, so it must lie within 0 to 2. An empty slot means that
    // codec has not been encoded yet.
    static std::vector<unsigned char> s_packed[3];
    std::vector<unsigned char>& p = s_packed[codec];
    if (p.empty()) {
        EVecBuf sink;
        CfgEncode(codec, reinterpret_cast<const unsigned char*>(Text().data()), Text().size(), &sink, Work());
        p.swap(sink.data);
    }
    return p;
}

unsigned long ReadPlain()
{
    EMemBuf m;
    m.SetInput(reinterpret_cast<const unsigned char*>(Text().data()), Text().size());
    unsigned long sum = 0;
    // The bytes are summed and returned so that the reads have a result the compiler must keep.
    for (int c; (c = m.sbumpc()) != ESTREAM_EOF;)
        sum += static_cast<unsigned>(c);
    return sum;
}

unsigned long ReadPacked(eCfgCodec codec)
{
    // Static, so 192 KiB of LZ77 buffers stay off the stack, but two reads must not run at the
    // same time.
    static unsigned char huf_in[10], huf_out[10], lz_buf[65536], lz_in[65536], lz_out[65536];
    const std::vector<unsigned char>& p = Packed(codec);
    EMemBuf src;
    src.SetInput(p.data(), p.size());
    EAhufBuf huf(huf_in, sizeof huf_in, huf_out, sizeof huf_out, 0);
    ELZ77Buf lz(lz_in, sizeof lz_in, lz_out, sizeof lz_out, 0, lz_buf, sizeof lz_buf);
    EStreamBuf* top = nullptr;
    if (codec == CFG_CODEC_AHUF) {
        huf.open(&src, 'r');
        top = &huf;
    } else if (codec == CFG_CODEC_LZ77) {
        lz.open(&src, 'r');
        top = &lz;
    } else {
        // Bytes are pulled from the end of the chain: lz asks huf, which asks src, so the Huffman
        // stage is undone first.
        huf.open(&src, 'r');
        lz.open(&huf, 'r');
        top = &lz;
    }
    unsigned long sum = 0;
    for (int c; (c = top->sbumpc()) != ESTREAM_EOF;)
        sum += static_cast<unsigned>(c);
    // Only the stages this codec used are open. lz goes first because it may be reading from huf,
    // which must still be there.
    if (lz.is_open())
        lz.close();
    if (huf.is_open())
        huf.close();
    return sum;
}

// Seconds per plain read of the text, measured once.
double PlainSeconds()
{
    static double s_seconds = 0;
    if (s_seconds == 0) {
        // A mean over 20 reads. The callers build the text beforehand, otherwise the first round
        // would include that work.
        const int rounds = 20;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            benchmark::DoNotOptimize(ReadPlain());
        s_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
    }
    return s_seconds;
}

void Report(benchmark::State& state, double seconds)
{
    // Counts decoded bytes for packed reads too, so the rates of all codecs compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text().size()));
    if (state.iterations() > 0)
        state.counters["x_plain"] = seconds / static_cast<double>(state.iterations()) / PlainSeconds();
}

void BM_ReadPlain(benchmark::State& state)
{
    Text();  // built once, outside the timed reads
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadPlain());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Report(state, seconds);
}

void BM_ReadPacked(benchmark::State& state)
{
    const eCfgCodec codec = static_cast<eCfgCodec>(state.range(0));
    // Encoding and the plain reference are both done here, before the timed loop starts.
    Packed(codec);
    PlainSeconds();
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadPacked(codec));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Report(state, seconds);
}

}  // namespace

BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPacked)->Arg(CFG_CODEC_LZ77)->Arg(CFG_CODEC_AHUF)->Arg(CFG_CODEC_BOTH)->Unit(benchmark::kMillisecond);
