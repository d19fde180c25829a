// LZ77 coder for the inner stage of compressed configuration files.
//
// A stream is a sequence of tokens, each starting with a big-endian signed
// 16-bit value v: v > 0 is a literal run of the next v bytes; v < 0 is a copy
// of n bytes (the next big-endian unsigned 16-bit value) from -v bytes back in
// the output, one byte at a time so that a copy may overlap what it produces.
// A token is only started with at least 4 bytes of input available, so up to
// 3 bytes at the very end of a stream are never read.
#pragma once

#include <stdint.h>

#include "lib/util/ecompbuf.h"

const unsigned LZ77_MAX_DISTANCE = 32766;   // farthest match the encoder uses
const unsigned LZ77_MAX_COPY = 65535;       // longest copy token
const unsigned LZ77_MAX_LITERAL = 32767;    // longest literal run
const unsigned LZ77_MIN_LITERAL_BREAK = 4;  // a literal run ends where a match this long starts

// The coder's state, kept apart from any file.
struct lz77_header {
    const void* magic;      // the state's own address while it is valid
    int type;               // 0 compressing, 1 decompressing
    uint32_t total_length;  // window size
    uint32_t start;         // ring of recent output: oldest byte
    uint32_t length;        // ... and how many bytes it holds
    int16_t offset;         // token in progress: > 0 literal, < 0 copy, 0 none
    uint16_t count;         // bytes of it still to produce
    uint32_t distance;      // copy in progress: how far back (32768 needs more than 16 bits)
    unsigned char* buffer;  // the window
};

// Working memory of the encoder: what is still to code, the recent history,
// and the match-finding tables. About 1.5 MiB; tools and tests supply it.
struct SLz77CompressWork {
    static const unsigned kData = 1u << 18;  // history + look-ahead, slid down as coding goes on
    static const unsigned kHashBits = 15;
    unsigned char data[kData];
    int64_t head3[1u << kHashBits];   // latest position of each 3-byte hash
    int64_t prev3[32768];             // earlier position with the same hash, by position mod 32768
    int64_t head4[1u << kHashBits];   // the same for 4-byte hashes: every match of 4 bytes or
    int64_t prev4[32768];             // more is on this chain, a much shorter one in binary data
    int64_t last2[65536];             // latest position of each byte pair
    int64_t last1[256];               // latest position of each byte
    int64_t base;                     // stream position of data[0]
    uint32_t fill;                    // bytes in data
    uint32_t pos;                     // next byte of data to code
    int64_t inserted;                 // positions below this are in the tables
    bool tail;                        // the last token written was a 1-byte literal run
};

class ELZ77Buf : public ECompBuf {
public:
    // window/window_size: the decoder's history (must hold more than 32768
    // bytes to follow every distance a stream may name).
    ELZ77Buf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
             unsigned long putback_size, unsigned char* window, unsigned long window_size);

    // Coding needs working memory; without it open('w') codes nothing and fails.
    void set_compress_work(SLz77CompressWork* work) { work_ = work; }

    void init_compress() override;
    void init_decompress() override;
    int compress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen) override;
    int decompress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen) override;
    // Codes what is left; ECOMP_END once all of it is out.
    int compress_finalize(unsigned char* out, unsigned long& outLen);

    // Decoding, once the input has ended: the stream stopped inside a token
    // (a run or copy not finished, or 1-3 bytes of a token never started).
    // The one byte the coder puts after a closing one-byte run is no token.
    bool cut_short() const;

protected:
    int finish_compress(unsigned char* out, unsigned long& outLen) override { return compress_finalize(out, outLen); }

private:
    void remember(unsigned char c);
    unsigned match_at(uint32_t pos, uint32_t limit, uint32_t* pDistance);
    bool has_match(uint32_t pos, unsigned minLen);
    void insert_upto(uint32_t pos);
    int code_tokens(unsigned char* out, unsigned long& produced, unsigned long avail, bool final);

    lz77_header hdr_;
    unsigned long tail_bytes_;  // decoding: input the last call left unread
    unsigned char tail_first_;  // ... and its first byte
    bool last_run_of_one_;      // decoding: the last token begun was a one-byte run
    unsigned char* window_;
    unsigned long window_size_;
    SLz77CompressWork* work_;
    // Encoding: a token written to a small internal buffer, drained into the
    // caller's output across calls.
    unsigned char tok_[4 + LZ77_MAX_LITERAL];
    unsigned tok_len_;
    unsigned tok_pos_;
};
