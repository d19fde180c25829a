// A SW-P-02 protocol whose receive operations only record what the framer
// and decoder handed them, so the codec can be checked without a route table
// or threads. The options of CAdvancedProtocol start at their defaults.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/protocols/probel/probel2_protocol.h"

namespace probel_test {

struct SCall {
    std::string what;  // "Take", "Interrogate", "Update", "Ack"
    unsigned src;
    unsigned dest;
    unsigned levels;
    bool operator==(const SCall& o) const
    {
        return what == o.what && src == o.src && dest == o.dest && levels == o.levels;
    }
};

inline std::ostream& operator<<(std::ostream& os, const SCall& c)
{
    return os << c.what << "(S" << c.src << " D" << c.dest << " L" << std::hex << c.levels << std::dec << ")";
}

class CProbel2Probe : public CProbel2Protocol {
public:
    bool ReceiveXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        calls.push_back(SCall{"Take", src, dest, levels});
        return true;
    }
    bool ReceiveXptInterrogate(TSrcDest dest, TLevel levels) override
    {
        calls.push_back(SCall{"Interrogate", 0, dest, levels});
        return true;
    }
    bool ReceiveXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        calls.push_back(SCall{"Update", src, dest, levels});
        return true;
    }
    bool ReceiveXptAck(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        calls.push_back(SCall{"Ack", src, dest, levels});
        return true;
    }
    using CProbel2Protocol::ReceiveXptInterrogate;

    void Feed(const std::string& bytes)
    {
        for (unsigned char c : bytes)
            FrameByte(c);
    }

    std::vector<SCall> calls;
};

// Bytes from a list of values.
inline std::string Bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

inline std::string Hex(const std::string& s)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

}  // namespace probel_test
