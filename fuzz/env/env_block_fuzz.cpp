// Boot-environment block check and entry walk on arbitrary blocks.
//
// Input: a flags byte, a prefix length byte, the prefix, then the block's
// bytes from its start (header, then data). Flags can repair the header and
// data CRCs so the walk behind a passing check is reached, fill the rest of
// the block with non-NUL bytes, or move the data to the end of the block so
// entries run into its end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "env/env_block.h"
#include "env/env_crc.h"

namespace {

enum : uint8_t {
    kFixHdrCrc = 0x01,
    kFixEnvCrc = 0x02,
    kFillNonNul = 0x04,
    kDataAtEnd = 0x08,
};

env::env_t s_Block;

void Check(bool cond)
{
    if (!cond)
        abort();
}

uint32_t BitwiseCrc(const uint8_t* p, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    while (len-- > 0) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutLe32(uint32_t* pField, uint32_t v)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(pField);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct SListed {
    size_t count;
    uint32_t digest;  // CRC over every listed text and its length
};

void Collect(void* pCtx, const char* pText, size_t len)
{
    const char* const pData = reinterpret_cast<const char*>(s_Block.data);
    Check(pText >= pData && pText + len < pData + env::ENV_DATA_SIZE);
    Check(pText[len] == '\0');
    Check(memchr(pText, '\0', len) == nullptr);
    SListed* pOut = static_cast<SListed*>(pCtx);
    ++pOut->count;
    pOut->digest = env::crc32(pOut->digest, pText, len);
    pOut->digest = env::crc32(pOut->digest, &len, sizeof len);
}

// The walk written the plain way, to compare against.
SListed ReferenceList(const uint8_t* prefix, size_t prefixLen)
{
    SListed out{0, 0};
    const char* const pData = reinterpret_cast<const char*>(s_Block.data);
    size_t pos = 0;
    while (pos < env::ENV_DATA_SIZE && pData[pos] != '\0') {
        const size_t len = strnlen(pData + pos, env::ENV_DATA_SIZE - pos);
        if (pos + len == env::ENV_DATA_SIZE)
            break;  // no NUL before the end
        if (len >= prefixLen && memcmp(pData + pos, prefix, prefixLen) == 0) {
            const size_t cut = len - prefixLen;
            ++out.count;
            out.digest = env::crc32(out.digest, pData + pos + prefixLen, cut);
            out.digest = env::crc32(out.digest, &cut, sizeof cut);
        }
        pos += len + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    size_t prefixLen = data[1];
    data += 2;
    size -= 2;
    if (prefixLen > size)
        prefixLen = size;
    const uint8_t* prefix = data;
    data += prefixLen;
    size -= prefixLen;

    // The CRC itself, on whatever bytes arrived, against its definition.
    Check(env::crc32(0, data, size) == BitwiseCrc(data, size));

    uint8_t* const pRaw = reinterpret_cast<uint8_t*>(&s_Block);
    memset(pRaw, (flags & kFillNonNul) ? 'x' : 0, sizeof s_Block);
    const size_t hdr = size < env::ENV_HDR_SIZE ? size : env::ENV_HDR_SIZE;
    memcpy(pRaw, data, hdr);
    size_t body = size - hdr;
    if (body > env::ENV_DATA_SIZE)
        body = env::ENV_DATA_SIZE;
    const size_t at = (flags & kDataAtEnd) ? env::ENV_DATA_SIZE - body : 0;
    memcpy(s_Block.data + at, data + hdr, body);

    env::env_hdr_t& h = s_Block.env_hdr;
    const uint32_t envSize = env::EnvField(h.env_size);
    if ((flags & kFixEnvCrc) && envSize <= env::ENV_DATA_SIZE)
        PutLe32(&h.env_crc, env::crc32(0, s_Block.data, envSize));
    if (flags & kFixHdrCrc)
        PutLe32(&h.hdr_crc, env::crc32(0, &h, env::ENV_HDR_CRC_LEN));

    const bool valid = env::env_check(s_Block);
    const bool want = env::crc32(0, &h, env::ENV_HDR_CRC_LEN) == env::EnvField(h.hdr_crc) &&
                      envSize <= env::ENV_DATA_SIZE &&
                      env::crc32(0, s_Block.data, envSize) == env::EnvField(h.env_crc);
    Check(valid == want);
    if ((flags & (kFixHdrCrc | kFixEnvCrc)) == (kFixHdrCrc | kFixEnvCrc))
        Check(valid == (envSize <= env::ENV_DATA_SIZE));

    SListed got{0, 0};
    const size_t n = env::env_list(s_Block, reinterpret_cast<const char*>(prefix), prefixLen, Collect, &got);
    Check(n == got.count);
    const SListed ref = ReferenceList(prefix, prefixLen);
    Check(got.count == ref.count && got.digest == ref.digest);
    return 0;
}
