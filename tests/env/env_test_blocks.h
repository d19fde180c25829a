// Boot-environment blocks built byte by byte for the tests, with their CRCs
// from zlib, so nothing here shares code with the program under test.
#pragma once

#include <stdint.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace env_test {

constexpr size_t kBlockSize = 131072;
constexpr size_t kHdrSize = 24;
constexpr size_t kDataSize = kBlockSize - kHdrSize;  // 131048

// Header field offsets.
constexpr size_t kMagic = 0;
constexpr size_t kTimeStamp = 4;
constexpr size_t kEnvSize = 8;
constexpr size_t kEnvCrc = 12;
constexpr size_t kHdrSizeField = 16;
constexpr size_t kHdrCrc = 20;

inline uint32_t ZlibCrc(const void* p, size_t len)
{
    return static_cast<uint32_t>(::crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(len)));
}

inline uint32_t ZlibCrc(const std::string& s)
{
    return ZlibCrc(s.data(), s.size());
}

inline void PutLe32(std::string* pBlock, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*pBlock)[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A data area: each entry and its NUL, then the NUL of the empty entry, the
// rest filled with fill. Pass terminate=false to leave the list unended.
inline std::string MakeData(const std::vector<std::string>& entries, char fill = '\0', bool terminate = true)
{
    std::string data;
    for (const auto& e : entries) {
        data += e;
        data += '\0';
    }
    if (terminate)
        data += '\0';
    data.resize(kDataSize, fill);
    return data;
}

// Recomputes hdr_crc over header bytes 0-19.
inline void FixHdrCrc(std::string* pBlock)
{
    PutLe32(pBlock, kHdrCrc, ZlibCrc(pBlock->data(), 20));
}

// Sets a header field and keeps the header's own CRC right.
inline void SetField(std::string* pBlock, size_t offset, uint32_t v)
{
    PutLe32(pBlock, offset, v);
    FixHdrCrc(pBlock);
}

// A valid block around data (kDataSize bytes) whose env_crc covers envSize
// bytes (envSize must not exceed kDataSize).
inline std::string MakeBlock(const std::string& data, uint32_t envSize = kDataSize)
{
    std::string block(kHdrSize, '\0');
    block += data;
    block.resize(kBlockSize, '\0');
    PutLe32(&block, kMagic, 0x0FE5A1D7u);
    PutLe32(&block, kTimeStamp, 0x5F000000u);
    PutLe32(&block, kEnvSize, envSize);
    PutLe32(&block, kEnvCrc, ZlibCrc(block.data() + kHdrSize, envSize));
    PutLe32(&block, kHdrSizeField, kHdrSize);
    FixHdrCrc(&block);
    return block;
}

// A valid block listing entries, env_crc over the whole data.
inline std::string BlockOf(const std::vector<std::string>& entries)
{
    return MakeBlock(MakeData(entries));
}

}  // namespace env_test
