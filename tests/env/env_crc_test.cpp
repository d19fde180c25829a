// The 8-bytes-per-round CRC against the bit-by-bit definition and zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "env/env_crc.h"

namespace {

// The definition, one bit at a time: no table shared with the code.
uint32_t BitwiseCrc(uint32_t crc, const uint8_t* p, size_t len)
{
    crc = ~crc;
    while (len-- > 0) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t Zlib(uint32_t crc, const uint8_t* p, size_t len)
{
    return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(len)));
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

TEST(EnvCrc, KnownValues)
{
    struct {
        const char* text;
        uint32_t crc;
    } const cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        const size_t len = strlen(c.text);
        EXPECT_EQ(c.crc, env::crc32(0, c.text, len)) << '"' << c.text << '"';
        EXPECT_EQ(c.crc, env::ether_crc(len, c.text)) << '"' << c.text << '"';
    }
}

// Every length around the 8-byte rounds, at every alignment of the start,
// so the round loop, the byte-wise tail and their hand-over are all covered.
TEST(EnvCrc, EqualsDefinitionAndZlibAtEveryLengthAndAlignment)
{
    const std::vector<uint8_t> buf = RandomBytes(200, 11);
    for (size_t start = 0; start < 8; ++start) {
        for (size_t len = 0; len <= 150; ++len) {
            const uint8_t* p = buf.data() + start;
            const uint32_t want = BitwiseCrc(0, p, len);
            ASSERT_EQ(want, Zlib(0, p, len));
            ASSERT_EQ(want, env::crc32(0, p, len)) << "start " << start << " len " << len;
        }
    }
}

TEST(EnvCrc, EqualsZlibOnWholeBlocks)
{
    const size_t n = 131072;
    const std::vector<std::vector<uint8_t>> blocks = {
        RandomBytes(n, 1), std::vector<uint8_t>(n, 0x00), std::vector<uint8_t>(n, 0xFF),
        std::vector<uint8_t>(n, 0x80)};
    for (const auto& b : blocks) {
        EXPECT_EQ(Zlib(0, b.data(), n), env::crc32(0, b.data(), n));
        EXPECT_EQ(Zlib(0, b.data() + 24, n - 24), env::ether_crc(n - 24, b.data() + 24));
    }
}

// A checksum continued from any value, including one zlib produced, equals
// the checksum of the whole, whatever the split.
TEST(EnvCrc, ContinuesAcrossAnySplit)
{
    const std::vector<uint8_t> buf = RandomBytes(97, 5);
    const uint32_t whole = Zlib(0, buf.data(), buf.size());
    for (size_t cut = 0; cut <= buf.size(); ++cut) {
        const uint32_t head = env::crc32(0, buf.data(), cut);
        ASSERT_EQ(whole, env::crc32(head, buf.data() + cut, buf.size() - cut)) << "cut " << cut;
        ASSERT_EQ(whole, env::crc32(Zlib(0, buf.data(), cut), buf.data() + cut, buf.size() - cut));
    }
    // Arbitrary starting values, as zlib treats them.
    for (uint32_t start : {0x00000001u, 0x12345678u, 0xFFFFFFFFu, 0x80000000u})
        EXPECT_EQ(Zlib(start, buf.data(), buf.size()), env::crc32(start, buf.data(), buf.size()));
}

TEST(EnvCrc, ZeroLengthKeepsTheValue)
{
    for (uint32_t v : {0u, 0xCBF43926u, 0xFFFFFFFFu})
        EXPECT_EQ(v, env::crc32(v, nullptr, 0));
}

}  // namespace
