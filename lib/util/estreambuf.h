// Byte streams that the configuration readers take their characters from.
// A stream has a get area (gbegin_ .. gend_, next byte at gnext_) and a put
// area (pbegin_ .. pend_, next free byte at pnext_) over buffers its owner
// supplies; refilling and draining are the subclasses' virtual operations.
// No stream allocates, throws or locks: one thread uses a stream at a time.
#pragma once

#include <stddef.h>

const int ESTREAM_EOF = -1;

class EStreamBuf {
public:
    EStreamBuf();
    virtual ~EStreamBuf() {}
    EStreamBuf(const EStreamBuf&) = delete;
    EStreamBuf& operator=(const EStreamBuf&) = delete;

    virtual int sputc(unsigned char c);
    virtual bool good() = 0;
    virtual long showmanyc();
    // Takes the next byte, refilling through underflow() when the get area is empty.
    virtual int uflow();
    // Refills the get area; returns its first byte (not taken) or -1.
    virtual int underflow();
    virtual int pbackfail(int c);
    // Drains the put area and stores c (when not -1); returns c, or -1 on failure.
    virtual int overflow(int c);
    virtual EStreamBuf* setbuf(unsigned char* buf, unsigned long len);
    virtual unsigned long xsputn(const unsigned char* buf, unsigned long n);
    virtual int sync() = 0;
    // The stream ended because its data was corrupt (not merely at its end).
    virtual bool failed() const { return false; }

    int sgetc();                 // next byte, not taken: 0..255 or -1
    int sbumpc();                // takes the next byte: 0..255 or -1
    int sputbackc(unsigned char c);
    unsigned long sgetn(unsigned char* buf, unsigned long n);  // up to n bytes
    EStreamBuf* pubsetbuf(unsigned char* buf, unsigned long len) { return setbuf(buf, len); }

protected:
    void setg(unsigned char* begin, unsigned char* next, unsigned char* end)
    {
        gbegin_ = begin;
        gnext_ = next;
        gend_ = end;
    }
    void setp(unsigned char* begin, unsigned char* end)
    {
        pbegin_ = begin;
        pnext_ = begin;
        pend_ = end;
    }

    unsigned char* gbegin_;
    unsigned char* gnext_;
    unsigned char* gend_;
    unsigned char* pbegin_;
    unsigned char* pnext_;
    unsigned char* pend_;
};

// A stream over one memory block: reading yields the block's bytes, writing
// fills the block and fails (-1) once it is full. Used by tools and tests.
class EMemBuf : public EStreamBuf {
public:
    EMemBuf() {}
    // Reading: the stream yields data[0..len).
    void SetInput(const unsigned char* data, unsigned long len);
    // Writing: bytes go to buf[0..cap); Written() counts them.
    void SetOutput(unsigned char* buf, unsigned long cap);
    unsigned long Written() const { return static_cast<unsigned long>(pnext_ - pbegin_); }
    // Back to the first byte of the input.
    void Rewind() { gnext_ = gbegin_; }

    bool good() override { return true; }
    int sync() override { return 0; }
};
