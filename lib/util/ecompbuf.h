// A stream that decodes (mode 'r') the stream below it, or encodes (mode 'w')
// into it, through one coder. The caller supplies every buffer; the coders
// (EAhufBuf, ELZ77Buf) provide init_*/compress/decompress.
//
// Reading: underflow() refills the input buffer from the lower stream and
// exposes the decoded bytes as the get area, keeping the last putback_size
// decoded bytes in front so that a put-back still works.
// Writing: bytes collect in the input buffer (the put area); overflow(),
// sync() and close() code them into the output buffer and write that to the
// lower stream.
#pragma once

#include "lib/util/estreambuf.h"

// Results of compress/decompress.
const int ECOMP_MORE = 0;
const int ECOMP_END = 1;
const int ECOMP_ERR_HEADER = -2;   // Huffman stream does not begin with 4 zero bytes
const int ECOMP_ERR_CORRUPT = -3;  // token or symbol that no coder produces

class ECompBuf : public EStreamBuf {
public:
    // in/out and their sizes must be non-zero and putback_size < out_size.
    ECompBuf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
             unsigned long putback_size);

    // 'r' decodes sb, 'w' encodes into sb. Null for another mode, an open
    // stream, a null sb or unusable buffers.
    ECompBuf* open(EStreamBuf* sb, char mode);
    // Flushes and finishes the coded stream when writing. 0, or -1 when
    // already closed or when writing failed.
    int close();
    bool is_open() const { return open_; }
    bool eof() const { return eof_; }
    bool error() const { return err_; }

    bool good() override { return open_ && !eof_ && !err_; }
    int underflow() override;
    int overflow(int c) override;
    int sync() override;
    bool failed() const override { return err_; }

    virtual void init_compress() = 0;
    virtual void init_decompress() = 0;
    // Lengths are in-out: available on entry, used on return.
    virtual int compress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen) = 0;
    virtual int decompress(const unsigned char* in, unsigned char* out, unsigned long& inLen,
                           unsigned long& outLen) = 0;

protected:
    // Writes what the coder still holds at the end of the input; returns
    // ECOMP_END once everything is out, ECOMP_MORE while more remains.
    virtual int finish_compress(unsigned char* out, unsigned long& outLen) = 0;

private:
    bool drain_put_area();
    bool write_out(unsigned long n);

    bool compress_;
    EStreamBuf* sb_;
    unsigned char* in_buf_;
    unsigned char* out_buf_;
    unsigned long in_size_;
    unsigned long out_size_;
    unsigned long putback_size_;
    unsigned long in_pos_;  // reading: next unused byte of in_buf_
    unsigned long in_len_;  // reading: bytes held in in_buf_
    bool in_eof_;           // reading: the lower stream has ended
    bool open_;
    bool eof_;
    bool err_;

protected:
    void* h_;  // the coder's state
};
