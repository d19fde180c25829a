// Shared inputs and helpers of the configuration stream tests.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/util/cfg_codec.h"
#include "lib/util/estreambuf.h"

namespace cfg_test {

// Collects written bytes.
class EStringBuf : public EStreamBuf {
public:
    // Returns the byte as a value from 0 to 255, so bytes above 127 do not turn negative.
    int sputc(unsigned char c) override
    {
        data.push_back(static_cast<char>(c));
        return c;
    }
    unsigned long xsputn(const unsigned char* buf, unsigned long n) override
    {
        // Appends by length, so zero bytes are kept.
        data.append(reinterpret_cast<const char*>(buf), n);
        return n;
    }
    bool good() override { return true; }
    int sync() override { return 0; }
    std::string data;
};

// Hands its bytes out at most `piece` at a time, as a slow file would.
class ETrickleBuf : public EStreamBuf {
public:
    ETrickleBuf(const std::string& d, size_t piece) : m_data(d), m_piece(piece) {}
    int underflow() override
    {
        // Bytes still in the window are returned without a new refill and without being consumed.
        if (gnext_ != nullptr && gnext_ < gend_)
            return *gnext_;
        if (m_pos >= m_data.size())
            return ESTREAM_EOF;
        // The last piece may be shorter: 10 bytes at 3 per piece come as 3, 3, 3 and 1.
        size_t n = m_data.size() - m_pos < m_piece ? m_data.size() - m_pos : m_piece;
        // The window points straight into m_data, so that string must not change after
        // construction.
        unsigned char* p = reinterpret_cast<unsigned char*>(&m_data[m_pos]);
        setg(p, p, p + n);
        m_pos += n;
        return *p;
    }
    bool good() override { return true; }
    int sync() override { return 0; }

private:
    std::string m_data;
    size_t m_piece;
    size_t m_pos = 0;
};

// One work area, allocated on first use and shared by Encode() and Decode(), so two coder calls
// must not run at the same time.
inline SCfgCodecWork* Work()
{
    static std::unique_ptr<SCfgCodecWork> s_work(new SCfgCodecWork);
    return s_work.get();
}

inline std::string Encode(eCfgCodec codec, const std::string& in)
{
    EStringBuf sink;
    // A failure comes back as readable text, which then shows up in the comparison of the calling
    // test.
    if (!CfgEncode(codec, reinterpret_cast<const unsigned char*>(in.data()), in.size(), &sink, Work()))
        return "<encode failed>";
    return sink.data;
}

// Replaces *pOut even when decoding fails, so a test can check the text produced before the fault.
inline bool Decode(eCfgCodec codec, const std::string& in, std::string* pOut)
{
    EMemBuf source;
    source.SetInput(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    EStringBuf sink;
    bool ok = CfgDecode(codec, &source, &sink, Work());
    *pOut = sink.data;
    return ok;
}

// Takes ints so that values such as 0xff can be listed without a narrowing error, and so that zero
// bytes are counted.
inline std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

// Deterministic pseudo-random bytes.
inline std::string RandomBytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    // A xorshift state of 0 would stay 0 for good. The added 1 makes seed 0 start from 1.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A panel configuration of the shape engineers write, about `approx` bytes.
inline std::string PanelText(size_t approx)
{
    // The result can run somewhat past `approx`, since the size is checked between entries and the
    // closing braces come after.
    std::string s = "#####\nConfigSettings config {\n  fromPlanwerk = 1;\n}\nKnownMenus menus {\n";
    for (int m = 1; s.size() < approx; ++m) {
        s += "  Menu " + std::to_string(m) + " {\n    name = \"Menu " + std::to_string(m) + "\";\n";
        for (int b = 1; b <= 32 && s.size() < approx; ++b) {
            // The numbers vary by a fixed rule, so the text is repetitive but not constant: menu
            // 1, button 1 gets type (7 + 1) % 13 = 8 and value (31 + 17) % 64 + 1 = 49.
            s += "    MenuButtons " + std::to_string(b) + " { type = " + std::to_string((m * 7 + b) % 13) +
                 "; value = " + std::to_string((m * 31 + b * 17) % 64 + 1) + "; name = \"VTR " +
                 std::to_string(b) + "\"; }\n";
        }
        s += "  }\n";
    }
    s += "}\n";
    return s;
}

struct NamedInput {
    const char* name;
    std::string data;
};

// Inputs every coder must carry unchanged.
inline std::vector<NamedInput> RoundTripInputs()
{
    std::string all256;
    for (int i = 0; i < 256; ++i)
        all256.push_back(static_cast<char>(i));
    // 256 bytes followed by 40 blocks of 512, 20736 bytes in all, so each byte value returns many
    // times among random ones.
    std::string all256x = all256;
    for (int i = 0; i < 40; ++i)
        all256x += RandomBytes(256, static_cast<uint32_t>(i)) + all256;
    // A block repeated at a distance of exactly the farthest a copy may reach.
    std::string farRepeat = RandomBytes(32766, 7);
    farRepeat += farRepeat.substr(0, 5000) + "tail";
    // The sizes are picked around the format's limits: 40000 random bytes do not fit in one
    // literal run of 32767, and 200000 equal bytes do not fit in one copy with a 16-bit count. The
    // one-byte texts exercise the ending that needs an extra byte.
    return {
        {"empty", ""},
        {"one byte", "Z"},
        {"one hash", "#"},
        {"two bytes", "ab"},
        {"abcdabcdZ", "abcdabcdZ"},
        {"aaaaa", "aaaaa"},
        {"run past the copy limit", std::string(200000, 'a')},
        {"run of zeros", std::string(70000, '\0')},
        {"all 256 byte values", all256},
        {"all 256 values, mixed", all256x},
        {"random", RandomBytes(100000, 1)},
        {"random past a literal run", RandomBytes(40000, 2) + "x"},
        {"repeat at the farthest distance", farRepeat},
        {"large text", PanelText(600000)},
    };
}

}  // namespace cfg_test
