/*
 * Checks a boot-environment block by its two checksums and walks its entries. The header goes
 * first because its CRC covers env_size, which bounds the data CRC. The walk is bounded by
 * ENV_DATA_SIZE instead, so it needs no earlier check to stay inside the block.
 */
#include "env/env_block.h"

#include <string.h>

#include "env/env_crc.h"

namespace env {

bool env_check(const env_t& env)
{
    const env_hdr_t& hdr = env.env_hdr;
    if (crc32(0, &hdr, ENV_HDR_CRC_LEN) != EnvField(hdr.hdr_crc))
        return false;
    const uint32_t size = EnvField(hdr.env_size);
    if (size > ENV_DATA_SIZE)
        return false;
    return crc32(0, env.data, size) == EnvField(hdr.env_crc);
}

size_t env_list(const env_t& env, const char* prefix, size_t prefixLen, TEnvSink sink, void* pCtx)
{
    const char* const pData = reinterpret_cast<const char*>(env.data);
    size_t pos = 0;
    size_t listed = 0;
    while (pos < ENV_DATA_SIZE && pData[pos] != '\0') {
        const void* pNul = memchr(pData + pos, '\0', ENV_DATA_SIZE - pos);
        if (pNul == nullptr)
            break;
        const size_t len = static_cast<size_t>(static_cast<const char*>(pNul) - (pData + pos));
        if (len >= prefixLen && (prefixLen == 0 || memcmp(pData + pos, prefix, prefixLen) == 0)) {
            sink(pCtx, pData + pos + prefixLen, len - prefixLen);
            ++listed;
        }
        // Skips the text and its NUL: "a=1" at 0 moves pos to 4.
        pos += len + 1;
    }
    return listed;
}

}  // namespace env
