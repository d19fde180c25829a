// Whole-stream coding of configuration data with the two coders: LZ77 alone,
// adaptive Huffman alone, or the card's compressed form (LZ77, then Huffman
// over the result). Used by the cfgpack tool, tests, fuzz targets and
// benchmarks; the controller reads through the stream classes directly.
#pragma once

#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"
#include "lib/util/estreambuf.h"

enum eCfgCodec {
    CFG_CODEC_LZ77 = 0,
    CFG_CODEC_AHUF = 1,
    CFG_CODEC_BOTH = 2,  // the card's compressed form
};

// Leading characters that mark a panel file as plain text.
const char* const CFG_PLAIN_MARKER = "#####";
const unsigned CFG_PLAIN_MARKER_LEN = 5;
// Bytes skipped unread at the start of a panel file named "...BIN" / "...bin".
const unsigned CFG_BIN_HEADER_LEN = 12;

// Buffers of one coding or decoding run (large: put it in static storage or
// on the heap, never on a thread's stack).
struct SCfgCodecWork {
    // Decoding uses the card's own sizes, so tools see what the card sees.
    unsigned char huf_in[10];
    unsigned char huf_out[10];
    unsigned char lz_buf[65536];
    unsigned char lz_in[65536];
    unsigned char lz_out[65536];
    unsigned char enc_huf_in[4096];
    unsigned char enc_huf_out[4096];
    SLz77CompressWork lz_work;
};

// Codes data[0..len) into sink. True when the whole coded stream was written.
bool CfgEncode(eCfgCodec codec, const unsigned char* data, unsigned long len, EStreamBuf* sink, SCfgCodecWork* work);
// Decodes all that source gives into sink. True when the stream held no
// corrupt data and sink took every byte; bytes decoded before a fault are
// written either way. *pWhole (if given): the stream also ended as the
// format ends one (a Huffman stage with its end code, an LZ77 stage at a
// token's end), so it was not cut short.
bool CfgDecode(eCfgCodec codec, EStreamBuf* source, EStreamBuf* sink, SCfgCodecWork* work, bool* pWhole = nullptr);

// A file name that ends in "BIN" or "bin" carries a 12-byte header.
bool CfgHasBinHeader(const char* name);
// The first five bytes are the plain-text marker.
bool CfgIsPlainMarked(const unsigned char* data, unsigned long len);
