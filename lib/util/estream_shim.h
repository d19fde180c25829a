// Byte-stream base of the configuration readers (minimal form until the
// stream classes land).
#pragma once

class EStreamBuf {
public:
    EStreamBuf() : gbegin_(nullptr), gnext_(nullptr), gend_(nullptr), pbegin_(nullptr), pnext_(nullptr), pend_(nullptr) {}
    virtual ~EStreamBuf() {}

    virtual int sputc(unsigned char) { return -1; }
    virtual bool good() = 0;
    virtual int showmanyc() { return 0; }
    virtual int uflow()
    {
        int c = underflow();
        if (c >= 0)
            ++gnext_;
        return c;
    }
    virtual int underflow() { return -1; }
    virtual int pbackfail(int) { return -1; }
    virtual int overflow(int) { return -1; }
    virtual EStreamBuf* setbuf(unsigned char*, unsigned long) { return this; }
    virtual unsigned long xsputn(const unsigned char*, unsigned long) { return 0; }
    virtual int sync() = 0;

    int sgetc() { return gnext_ < gend_ ? *gnext_ : underflow(); }
    int sbumpc() { return gnext_ < gend_ ? *gnext_++ : uflow(); }
    int sputbackc(unsigned char c)
    {
        if (gnext_ > gbegin_ && gnext_[-1] == c)
            return *--gnext_;
        return pbackfail(c);
    }
    EStreamBuf* pubsetbuf(unsigned char* b, unsigned long n) { return setbuf(b, n); }

protected:
    unsigned char* gbegin_;
    unsigned char* gnext_;
    unsigned char* gend_;
    unsigned char* pbegin_;
    unsigned char* pnext_;
    unsigned char* pend_;
};
