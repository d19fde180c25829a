// Boot-environment block: a 24-byte header and the entries, 131072 bytes in
// all, stored little-endian. The block is outside input: every field is
// checked before it is used and the walk over the entries never leaves the
// block.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace env {

constexpr size_t ENV_BLOCK_SIZE = 0x20000;
constexpr size_t ENV_HDR_SIZE = 24;
constexpr size_t ENV_HDR_CRC_LEN = 20;  // header bytes covered by hdr_crc
constexpr size_t ENV_DATA_SIZE = ENV_BLOCK_SIZE - ENV_HDR_SIZE;  // 131048

// Fields as stored (little-endian); read them through EnvField().
struct env_hdr_t {
    uint32_t magic;       // not checked
    uint32_t time_stamp;  // not used
    uint32_t env_size;    // bytes of data covered by env_crc
    uint32_t env_crc;     // CRC-32 of the first env_size bytes of data
    uint32_t hdr_size;    // not used
    uint32_t hdr_crc;     // CRC-32 of the 20 header bytes before it
};

// NUL-terminated entries one after another; an empty entry ends the list.
struct env_t {
    env_hdr_t env_hdr;
    uint8_t data[ENV_DATA_SIZE];
};

static_assert(sizeof(env_hdr_t) == ENV_HDR_SIZE, "header layout");
static_assert(sizeof(env_t) == ENV_BLOCK_SIZE, "block layout");

// A stored header field in host order.
inline uint32_t EnvField(uint32_t stored)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(stored);
#else
    return stored;
#endif
}

// True when the header's own CRC matches, env_size fits in data and the
// first env_size bytes of data match env_crc.
bool env_check(const env_t& env);

// Receives one listed entry: the text after the prefix, len bytes.
typedef void (*TEnvSink)(void* pCtx, const char* pText, size_t len);

// Walks the entries from the start of data, up to an empty entry or the end
// of the block; an entry that reaches the end without its NUL is not an
// entry and ends the walk. Every entry whose first prefixLen bytes equal
// prefix goes to sink with the prefix cut off (prefixLen 0: every entry).
// pText[len] is always the entry's NUL. Returns the number of entries sent.
size_t env_list(const env_t& env, const char* prefix, size_t prefixLen, TEnvSink sink, void* pCtx);

}  // namespace env
