// A stream that collects what is written to it in a growing vector. It
// allocates, so it is for tools, tests, fuzz targets and benchmarks only;
// the controller writes into fixed blocks (EMemBuf).
#pragma once

#include <vector>

#include "lib/util/estreambuf.h"

class EVecBuf : public EStreamBuf {
public:
    int sputc(unsigned char c) override
    {
        data.push_back(c);
        return c;
    }
    unsigned long xsputn(const unsigned char* buf, unsigned long n) override
    {
        data.insert(data.end(), buf, buf + n);
        return n;
    }
    bool good() override { return true; }
    int sync() override { return 0; }
    std::vector<unsigned char> data;
};
