// Decoding streams from a compressed configuration file: any bytes must
// decode to some text or an error, never a fault. The first byte picks the
// coder and the buffer sizes the chain runs with.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"
#include "lib/util/estreambuf.h"

namespace {

// Counts what it is given and refuses more than a bound, so a stream of
// long copies cannot make a run slow.
class ECountBuf : public EStreamBuf {
public:
    unsigned long xsputn(const unsigned char* buf, unsigned long n) override
    {
        unsigned long take = n;
        if (count + take > kLimit)
            take = kLimit - count;
        for (unsigned long i = 0; i < take; ++i)
            sum += buf[i];
        count += take;
        return take;
    }
    int sputc(unsigned char c) override { return xsputn(&c, 1) == 1 ? c : ESTREAM_EOF; }
    bool good() override { return true; }
    int sync() override { return 0; }
    static const unsigned long kLimit = 1ul << 18;
    unsigned long count = 0;
    unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<SCfgCodecWork> work(new SCfgCodecWork);
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    EMemBuf source;
    source.SetInput(data + 1, size - 1);
    ECountBuf sink;
    if ((mode & 0x80) == 0) {
        bool whole = false;
        CfgDecode(static_cast<eCfgCodec>(mode % 3), &source, &sink, work.get(), &whole);
        return 0;
    }
    // Tiny buffers and a small window: every refill and ring edge is hit.
    unsigned char hin[1], hout[2], lin[4], lout[3];
    static unsigned char window[40000];
    const unsigned long windowSize = (mode & 0x40) ? 64 : sizeof window;
    EAhufBuf huf(hin, sizeof hin, hout, sizeof hout, 1);
    ELZ77Buf lz(lin, sizeof lin, lout, sizeof lout, 2, window, windowSize);
    EStreamBuf* top = &lz;
    if (mode & 0x20) {
        huf.open(&source, 'r');
        lz.open(&huf, 'r');
    } else {
        lz.open(&source, 'r');
    }
    for (unsigned long n = 0; n < (1ul << 12); ++n) {
        int c = top->sbumpc();
        if (c == ESTREAM_EOF)
            break;
        if ((n & 7) == 3)
            top->sputbackc(static_cast<unsigned char>(c)), top->sbumpc();
    }
    lz.close();
    if (huf.is_open())
        huf.close();
    return 0;
}
