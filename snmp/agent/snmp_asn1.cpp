/*
 * Decodes and encodes the BER elements of SNMPv1 messages. The reader checks an element's header
 * against its window, hands out the content in place without copying and advances; typed reads add
 * a tag check and a content decoder. The writer appends octets through Put, which turns a full
 * buffer into a lasting failure, and nested sequences get their lengths patched in afterwards.
 * Callers may therefore write a whole message and test Ok once at the end.
 */
#include "snmp/agent/snmp_asn1.h"

#include <string.h>

bool snmp_asn_decode_int(const uint8_t* content, size_t len, int32_t* pValue)
{
    if (len == 0 || len > 4)
        return false;
    // Starting from all ones for a negative number extends the sign as octets are shifted in: the
    // single octet 0x80 gives 0xFFFFFF80, which is -128, while 00 80 gives 128.
    uint32_t v = (content[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < len; ++i)
        v = (v << 8) | content[i];
    *pValue = static_cast<int32_t>(v);
    return true;
}

bool snmp_asn_decode_unsigned(const uint8_t* content, size_t len, uint32_t* pValue)
{
    // Five octets are allowed only with a leading zero, which values from 0x80000000 up need to
    // stay non-negative. That zero is shifted out again, so 00 FF FF FF FF gives 4294967295.
    if (len == 0 || len > 5 || (len == 5 && content[0] != 0))
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i)
        v = (v << 8) | content[i];
    *pValue = v;
    return true;
}

bool snmp_asn_decode_oid(const uint8_t* content, size_t len, uint32_t* arcs, unsigned maxArcs, unsigned* pArcs)
{
    if (maxArcs < 2)
        return false;
    if (len == 0) {
        arcs[0] = 0;
        arcs[1] = 0;
        *pArcs = 2;
        return true;
    }
    unsigned n = 0;
    size_t i = 0;
    while (i < len) {
        uint32_t v = 0;
        for (;;) {
            if (i >= len)
                return false;  // the last sub-identifier is cut off
            // Checked before the shift: if any of the top seven bits is already set, the next
            // shift by 7 would lose it.
            if (v > (0xFFFFFFFFu >> 7))
                return false;  // does not fit 32 bits
            uint8_t b = content[i++];
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
        if (n == 0) {
            // The first sub-identifier packs two arcs as 40 * first + second. 43 gives 1 and 3;
            // from 80 up the first arc is 2 and the rest, however large, is the second.
            uint32_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
            arcs[0] = first;
            arcs[1] = v - first * 40;
            n = 2;
        } else {
            if (n >= maxArcs)
                return false;
            arcs[n++] = v;
        }
    }
    *pArcs = n;
    return true;
}

// On failure neither the reader nor the outputs change. On success *pContent points into the
// caller's data, so that buffer must outlive its use.
bool CBerReader::ReadElement(uint8_t* pTag, const uint8_t** pContent, size_t* pLen)
{
    if (m_left < 2)
        return false;
    uint8_t tag = m_p[0];
    if ((tag & 0x1F) == 0x1F)
        return false;  // multi-octet tags are not part of SNMPv1
    size_t pos = 1;
    uint8_t first = m_p[pos++];
    size_t len;
    if (first < 0x80) {
        len = first;
    } else {
        unsigned octets = first & 0x7F;
        if (octets == 0 || octets > 4)
            return false;  // 0x80 is the indefinite form
        // pos is at most 2 here and m_left at least 2, so the subtraction cannot wrap. Long form
        // example: 82 01 2C announces two length octets and gives 300.
        if (m_left - pos < octets)
            return false;
        uint32_t v = 0;
        for (unsigned i = 0; i < octets; ++i)
            v = (v << 8) | m_p[pos++];
        if (v > 0x7FFFFFFFu)
            return false;
        len = v;
    }
    if (len > m_left - pos)
        return false;
    *pTag = tag;
    *pContent = m_p + pos;
    *pLen = len;
    m_p += pos + len;
    m_left -= pos + len;
    return true;
}

bool CBerReader::ReadConstructed(uint8_t tag, CBerReader* pInner)
{
    uint8_t t;
    const uint8_t* c;
    size_t n;
    // A wrong tag is noticed only after the element has been consumed, so after a failure the
    // reader cannot be used to try another type.
    if (!ReadElement(&t, &c, &n) || t != tag)
        return false;
    *pInner = CBerReader(c, n);
    return true;
}

bool CBerReader::ReadInt(int32_t* pValue)
{
    uint8_t t;
    const uint8_t* c;
    size_t n;
    return ReadElement(&t, &c, &n) && t == ASN_INTEGER && snmp_asn_decode_int(c, n, pValue);
}

bool CBerReader::ReadOctets(uint8_t* buf, size_t cap, size_t* pLen)
{
    uint8_t t;
    const uint8_t* c;
    size_t n;
    // An element larger than cap is refused, not cut. With n equal to cap no terminating zero is
    // added, and the caller must supply one if needed.
    if (!ReadElement(&t, &c, &n) || t != ASN_OCTET_STR || n > cap)
        return false;
    memcpy(buf, c, n);
    if (n < cap)
        buf[n] = '\0';
    *pLen = n;
    return true;
}

bool CBerReader::ReadOid(uint32_t* arcs, unsigned maxArcs, unsigned* pArcs)
{
    uint8_t t;
    const uint8_t* c;
    size_t n;
    return ReadElement(&t, &c, &n) && t == ASN_OBJECT_ID && snmp_asn_decode_oid(c, n, arcs, maxArcs, pArcs);
}

// ------------------------------------------------------------------ writer

void CBerWriter::Put(uint8_t b)
{
    // m_ok never returns to true, so a later, shorter write cannot hide a gap left by a failed
    // one.
    if (m_len >= m_cap) {
        m_ok = false;
        return;
    }
    m_buf[m_len++] = b;
}

// Uses the shortest form: 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C. Lengths of 65536
// and more fail the writer.
void CBerWriter::PutLength(size_t len)
{
    if (len < 0x80) {
        Put(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        Put(0x81);
        Put(static_cast<uint8_t>(len));
    } else if (len < 0x10000) {
        Put(0x82);
        Put(static_cast<uint8_t>(len >> 8));
        Put(static_cast<uint8_t>(len));
    } else {
        m_ok = false;
    }
}

void CBerWriter::Header(uint8_t tag, size_t len)
{
    Put(tag);
    PutLength(len);
}

// The content length is not known yet, so two octets are reserved and their index is returned for
// EndSequence. Each mark must be closed after everything nested in it has been written.
size_t CBerWriter::BeginSequence(uint8_t tag)
{
    Put(tag);
    Put(0x82);
    size_t mark = m_len;
    Put(0);
    Put(0);
    return mark;
}

void CBerWriter::EndSequence(size_t mark)
{
    // After a failure the two reserved octets may not exist, so nothing is patched.
    if (!m_ok)
        return;
    size_t len = m_len - (mark + 2);
    if (len > 0xFFFF) {
        m_ok = false;
        return;
    }
    m_buf[mark] = static_cast<uint8_t>(len >> 8);
    m_buf[mark + 1] = static_cast<uint8_t>(len);
}

void CBerWriter::WriteInt(uint8_t tag, int32_t value)
{
    // Fewest octets that keep the sign: drop a leading octet while it only
    // repeats the sign bit of the next one.
    uint32_t v = static_cast<uint32_t>(value);
    // 128 stops at two octets, 00 80, because dropping the zero would make it read as -128; -1
    // shrinks to the single octet FF.
    unsigned n = 4;
    while (n > 1) {
        uint8_t top = static_cast<uint8_t>(v >> (8 * (n - 1)));
        uint8_t next = static_cast<uint8_t>(v >> (8 * (n - 2)));
        if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
            --n;
        else
            break;
    }
    Header(tag, n);
    for (unsigned i = n; i > 0; --i)
        Put(static_cast<uint8_t>(v >> (8 * (i - 1))));
}

void CBerWriter::WriteUnsigned(uint8_t tag, uint32_t value)
{
    // Shortest two's-complement form of a non-negative value: a leading zero
    // octet whenever the top bit of the highest octet written is set.
    unsigned n = 1;
    while (n < 4 && (value >> (8 * n)) != 0)
        ++n;
    // For 200 one octet suffices, but its top bit is set, so 00 C8 is written with length 2.
    bool pad = (value >> (8 * (n - 1)) & 0x80) != 0;
    Header(tag, n + (pad ? 1 : 0));
    if (pad)
        Put(0);
    for (unsigned i = n; i > 0; --i)
        Put(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

void CBerWriter::WriteOctets(uint8_t tag, const uint8_t* data, size_t len)
{
    Header(tag, len);
    for (size_t i = 0; i < len && m_ok; ++i)
        Put(data[i]);
}

void CBerWriter::WriteNull(uint8_t tag)
{
    Header(tag, 0);
}

namespace {

// Number of 7-bit groups needed, at least 1 so that zero still takes an octet: 127 needs 1, 128
// needs 2. The limit of 5 covers 32 bits.
unsigned SubidOctets(uint32_t v)
{
    unsigned n = 1;
    while (n < 5 && (v >> (7 * n)) != 0)
        ++n;
    return n;
}

}  // namespace

void CBerWriter::WriteOid(const uint32_t* arcs, unsigned count)
{
    // These limits keep the first two arcs separable when decoded, and the last one keeps 2 * 40 +
    // arcs[1] from wrapping.
    if (count < 2 || count > MAX_OID_LEN || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > 0xFFFFFFFFu - 80) {
        m_ok = false;
        return;
    }
    uint32_t first = arcs[0] * 40 + arcs[1];
    size_t len = SubidOctets(first);
    for (unsigned i = 2; i < count; ++i)
        len += SubidOctets(arcs[i]);
    Header(ASN_OBJECT_ID, len);
    for (unsigned i = 1; i < count && m_ok; ++i) {
        uint32_t v = i == 1 ? first : arcs[i];
        // Most significant group first, with the top bit set on all but the last octet: arc 311 is
        // written as 82 37.
        for (unsigned k = SubidOctets(v); k > 0; --k) {
            uint8_t b = static_cast<uint8_t>((v >> (7 * (k - 1))) & 0x7F);
            Put(k > 1 ? static_cast<uint8_t>(b | 0x80) : b);
        }
    }
}
