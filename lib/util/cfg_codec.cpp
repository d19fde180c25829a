/*
 * Runs a whole stream of configuration data through the LZ77 coder, the Huffman coder or both in a
 * chain, and recognises two kinds of panel file. Both directions build the coders over the
 * caller's work buffers, open them from the sink or source upwards and move the data through the
 * top one. One SCfgCodecWork therefore serves one run at a time.
 */
#include "lib/util/cfg_codec.h"

#include <string.h>

namespace {

// A read of 0 bytes ends the loop whether the stream is finished or faulty, so CfgDecode asks the
// coders for errors afterwards. False means that the sink took less than it was given.
bool Pump(ECompBuf* top, EStreamBuf* sink)
{
    unsigned char chunk[4096];
    for (;;) {
        unsigned long n = top->sgetn(chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (sink->xsputn(chunk, n) != n)
            return false;
    }
}

}  // namespace

bool CfgEncode(eCfgCodec codec, const unsigned char* data, unsigned long len, EStreamBuf* sink, SCfgCodecWork* work)
{
    if (sink == nullptr || work == nullptr || (data == nullptr && len > 0))
        return false;
    EAhufBuf huf(work->enc_huf_in, sizeof work->enc_huf_in, work->enc_huf_out, sizeof work->enc_huf_out, 0);
    ELZ77Buf lz(work->lz_in, sizeof work->lz_in, work->lz_out, sizeof work->lz_out, 0, work->lz_buf,
                sizeof work->lz_buf);
    lz.set_compress_work(&work->lz_work);
    ECompBuf* top = nullptr;
    bool ok = true;
    switch (codec) {
    case CFG_CODEC_LZ77:
        ok = lz.open(sink, 'w') != nullptr;
        top = &lz;
        break;
    case CFG_CODEC_AHUF:
        ok = huf.open(sink, 'w') != nullptr;
        top = &huf;
        break;
    case CFG_CODEC_BOTH:
        // The Huffman coder must be open first, as the LZ77 coder writes into it. If only the
        // second open fails, huf is still closed below.
        ok = huf.open(sink, 'w') != nullptr && lz.open(&huf, 'w') != nullptr;
        top = &lz;
        break;
    default:
        return false;
    }
    if (ok && len > 0)
        ok = top->xsputn(data, len) == len;
    // Closed from the top: each close writes the rest of its stream into the one below.
    if (lz.is_open() && lz.close() != 0)
        ok = false;
    // A failed close fails the run even when all data was accepted, because the end of the coded
    // stream is written only here.
    if (huf.is_open() && huf.close() != 0)
        ok = false;
    return ok;
}

bool CfgDecode(eCfgCodec codec, EStreamBuf* source, EStreamBuf* sink, SCfgCodecWork* work, bool* pWhole)
{
    if (pWhole != nullptr)
        *pWhole = false;
    if (source == nullptr || sink == nullptr || work == nullptr)
        return false;
    EAhufBuf huf(work->huf_in, sizeof work->huf_in, work->huf_out, sizeof work->huf_out, 0);
    ELZ77Buf lz(work->lz_in, sizeof work->lz_in, work->lz_out, sizeof work->lz_out, 0, work->lz_buf,
                sizeof work->lz_buf);
    ECompBuf* top = nullptr;
    bool ok = true;
    switch (codec) {
    case CFG_CODEC_LZ77:
        ok = lz.open(source, 'r') != nullptr;
        top = &lz;
        break;
    case CFG_CODEC_AHUF:
        ok = huf.open(source, 'r') != nullptr;
        top = &huf;
        break;
    case CFG_CODEC_BOTH:
        ok = huf.open(source, 'r') != nullptr && lz.open(&huf, 'r') != nullptr;
        top = &lz;
        break;
    default:
        return false;
    }
    if (ok)
        ok = Pump(top, sink);
    // Both coders are asked, since a fault in the lower one may reach Pump only as an early end.
    if (lz.error() || huf.error())
        ok = false;
    if (pWhole != nullptr && ok) {
        // A stage that the codec does not use counts as whole; for CFG_CODEC_AHUF only the end
        // code decides. Both are asked before the coders are closed.
        const bool lzWhole = codec == CFG_CODEC_AHUF || !lz.cut_short();
        const bool hufWhole = codec == CFG_CODEC_LZ77 || huf.ended_by_symbol();
        *pWhole = lzWhole && hufWhole;
    }
    if (lz.is_open())
        lz.close();
    if (huf.is_open())
        huf.close();
    return ok;
}

// Only the last three characters count, with no dot required: "PANELBIN" matches, "panel.Bin" does
// not.
bool CfgHasBinHeader(const char* name)
{
    if (name == nullptr)
        return false;
    size_t n = strlen(name);
    return n >= 3 && (strcmp(name + n - 3, "BIN") == 0 || strcmp(name + n - 3, "bin") == 0);
}

bool CfgIsPlainMarked(const unsigned char* data, unsigned long len)
{
    // The length is tested before memcmp so that a shorter file is not read past its end.
    return data != nullptr && len >= CFG_PLAIN_MARKER_LEN && memcmp(data, CFG_PLAIN_MARKER, CFG_PLAIN_MARKER_LEN) == 0;
}
