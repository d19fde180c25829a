// Byte-stream base of the configuration readers (minimal form until the
// stream classes land).
#pragma once

// Serves bytes from a get area and calls virtual methods when it runs out, with a file reader
// built on top. sgetc() and sbumpc() take bytes straight from the area while some remain;
// otherwise underflow() must refill it and leave gnext_ on the byte it returns. Bytes come back as
// 0 to 255, so -1 can mark the end. The file reader keeps no handle between refills and relies on
// filepos to continue.
class EStreamBuf {
public:
    EStreamBuf() : gbegin_(nullptr), gnext_(nullptr), gend_(nullptr), pbegin_(nullptr), pnext_(nullptr), pend_(nullptr) {}
    virtual ~EStreamBuf() {}

    virtual int sputc(unsigned char) { return -1; }
    virtual bool good() = 0;
    virtual int showmanyc() { return 0; }
    // Steps past the byte only when underflow() delivered one, so a failed refill leaves gnext_
    // alone.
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
    // Only steps back over an equal byte and writes nothing; any other case goes to pbackfail().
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

#include <stdio.h>
#include <string.h>

// A file read in 8192-byte chunks (minimal form until the stream classes
// land). A missing file reads as an empty stream.
class EFileBuf : public EStreamBuf {
public:
    EFileBuf() : filename{}, buffer{}, filepos(0), is_open(false) {}
    ~EFileBuf() override { close(); }
    void setfile(const char* name)
    {
        // snprintf cuts a name longer than 254 characters and still terminates it.
        snprintf(filename, sizeof filename, "%s", name != nullptr ? name : "");
        gbegin_ = gnext_ = gend_ = nullptr;
        filepos = 0;
    }
    EStreamBuf* open(char mode)
    {
        if (mode != 'r')
            return nullptr;
        FILE* f = fopen(filename, "rbe");
        if (f == nullptr)
            return nullptr;
        // Opening was only a test that the file can be read; underflow() opens it again for each
        // chunk.
        fclose(f);
        is_open = true;
        filepos = 0;
        return this;
    }
    void close() { is_open = false; }
    bool good() override { return true; }
    int sync() override { return 0; }
    int underflow() override
    {
        if (!is_open)
            return -1;
        FILE* f = fopen(filename, "rbe");
        if (f == nullptr)
            return -1;
        size_t n = 0;
        if (fseek(f, filepos, SEEK_SET) == 0)
            n = fread(buffer, 1, sizeof buffer, f);
        fclose(f);
        if (n == 0)
            return -1;
        // Advances by the bytes really read, so after a short chunk of 100 the next refill seeks
        // to 100.
        filepos += static_cast<long>(n);
        gbegin_ = gnext_ = buffer;
        gend_ = buffer + n;
        return *gnext_;
    }

private:
    char filename[255];
    unsigned char buffer[8192];
    long filepos;
    bool is_open;
};
