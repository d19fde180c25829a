// Table-driven CRC-32 taking 8 bytes per round (slicing by 8). Table 0 is the
// standard byte-wise table; table k advances a byte's contribution by k more
// zero bytes, so one round folds 8 input bytes with 8 independent look-ups.
#include "env/env_crc.h"

namespace env {
namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

struct SCrcTables {
    uint32_t T[8][256];
};

constexpr SCrcTables MakeTables()
{
    SCrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ kPoly : c >> 1;
        t.T[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t.T[k][i] = (t.T[k - 1][i] >> 8) ^ t.T[0][t.T[k - 1][i] & 0xFFu];
    return t;
}

constexpr SCrcTables kTables = MakeTables();
static_assert(kTables.T[0][1] == 0x77073096u, "standard table");
static_assert(kTables.T[0][255] == 0x2D02EF8Du, "standard table");

// Assembled from bytes: independent of the host's byte order and alignment.
inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void* buf, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    const auto& T = kTables.T;
    crc = ~crc;
    while (len >= 8) {
        const uint32_t lo = LoadLe32(p) ^ crc;
        const uint32_t hi = LoadLe32(p + 4);
        crc = T[7][lo & 0xFFu] ^ T[6][(lo >> 8) & 0xFFu] ^ T[5][(lo >> 16) & 0xFFu] ^ T[4][lo >> 24] ^
              T[3][hi & 0xFFu] ^ T[2][(hi >> 8) & 0xFFu] ^ T[1][(hi >> 16) & 0xFFu] ^ T[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0)
        crc = T[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

uint32_t ether_crc(size_t len, const void* data)
{
    return crc32(0, data, len);
}

}  // namespace env
