/*
 * Serves single bytes straight from the get and put pointers and turns to a virtual only when the
 * area is null or used up. The default virtuals report the end of data, so a memory block simply
 * ends there. Bulk transfers stop early and return the count reached.
 */
#include "lib/util/estreambuf.h"

EStreamBuf::EStreamBuf()
    : gbegin_(nullptr), gnext_(nullptr), gend_(nullptr), pbegin_(nullptr), pnext_(nullptr), pend_(nullptr)
{
}

int EStreamBuf::sputc(unsigned char c)
{
    if (pnext_ != nullptr && pnext_ < pend_) {
        *pnext_++ = c;
        return c;
    }
    return overflow(c);
}

long EStreamBuf::showmanyc()
{
    return 0;
}

int EStreamBuf::uflow()
{
    int c = underflow();
    // An overriding underflow() may return a byte without leaving one in the get area; this test
    // then keeps gnext_ from passing gend_.
    if (c != ESTREAM_EOF && gnext_ < gend_)
        ++gnext_;
    return c;
}

int EStreamBuf::underflow()
{
    return ESTREAM_EOF;
}

int EStreamBuf::pbackfail(int)
{
    return ESTREAM_EOF;
}

int EStreamBuf::overflow(int)
{
    return ESTREAM_EOF;
}

EStreamBuf* EStreamBuf::setbuf(unsigned char*, unsigned long)
{
    return this;
}

unsigned long EStreamBuf::xsputn(const unsigned char* buf, unsigned long n)
{
    unsigned long i = 0;
    for (; i < n; ++i) {
        if (sputc(buf[i]) == ESTREAM_EOF)
            break;
    }
    return i;
}

int EStreamBuf::sgetc()
{
    if (gnext_ != nullptr && gnext_ < gend_)
        return *gnext_;
    return underflow();
}

int EStreamBuf::sbumpc()
{
    if (gnext_ != nullptr && gnext_ < gend_)
        return *gnext_++;
    return uflow();
}

int EStreamBuf::sputbackc(unsigned char c)
{
    // Only a step back over the same byte succeeds, so the buffer itself is never altered.
    if (gnext_ != nullptr && gnext_ > gbegin_ && gnext_[-1] == c) {
        --gnext_;
        return c;
    }
    return pbackfail(c);
}

unsigned long EStreamBuf::sgetn(unsigned char* buf, unsigned long n)
{
    unsigned long got = 0;
    while (got < n) {
        if (gnext_ == nullptr || gnext_ >= gend_) {
            if (underflow() == ESTREAM_EOF)
                break;
        }
        unsigned long avail = static_cast<unsigned long>(gend_ - gnext_);
        // A refill that reports a byte but leaves the area empty would otherwise make this loop
        // spin forever.
        if (avail == 0)
            break;
        if (avail > n - got)
            avail = n - got;
        for (unsigned long i = 0; i < avail; ++i)
            buf[got + i] = gnext_[i];
        gnext_ += avail;
        got += avail;
    }
    return got;
}

void EMemBuf::SetInput(const unsigned char* data, unsigned long len)
{
    // The get area is never written through, only read.
    unsigned char* p = const_cast<unsigned char*>(data);
    setg(p, p, p == nullptr ? p : p + len);
}

void EMemBuf::SetOutput(unsigned char* buf, unsigned long cap)
{
    setp(buf, buf == nullptr ? buf : buf + cap);
}
