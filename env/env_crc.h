// CRC-32 of IEEE 802.3 and zlib: reflected polynomial 0xEDB88320, initial
// value all ones, result complemented.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace env {

// Continues a checksum over len bytes; pass 0 to start one. Splitting a
// buffer and chaining the calls gives the same value as one call.
uint32_t crc32(uint32_t crc, const void* buf, size_t len);

// The checksum of len bytes on their own: crc32(0, data, len).
uint32_t ether_crc(size_t len, const void* data);

}  // namespace env
