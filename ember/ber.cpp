/*
 * Reads and writes BER, the tag-length-value encoding of ASN.1, in memory supplied by the caller.
 * The reader steps through sibling elements without copying: each element's Value points into the
 * input, and a container is entered by building another reader on it. The Ber functions then turn
 * a primitive element's content into a value. The writer appends to a fixed buffer, and containers
 * are bracketed by Begin and End, which inserts the length once the content is known. Errors stick
 * on both sides: after malformed input the reader yields nothing more, and after an overflow the
 * writer appends nothing more.
 */
#include "ember/ber.h"

#include <string.h>

namespace ember {

// Parses tag and length only. On success a definite length is known to fit in the remaining bytes;
// an indefinite one is reported as Length 0 for the caller to work out.
bool CBerReader::Header(const uint8_t* p, size_t left, SBerTlv* pTlv, bool* pIndefinite, size_t* pHeader) const
{
    if (left < 2)
        return false;
    size_t at = 0;
    const uint8_t first = p[at++];
    pTlv->Class = first & 0xC0;
    pTlv->Constructed = (first & kBerConstructed) != 0;
    uint32_t number = first & 0x1F;
    // All five low bits set means the number follows in 7-bit groups, high bit set on all but the
    // last. Four groups at most, so numbers stay below 2^28.
    if (number == 0x1F) {
        number = 0;
        for (int i = 0;; ++i) {
            if (i == 4 || at == left)
                return false;
            const uint8_t b = p[at++];
            number = (number << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
    }
    pTlv->Number = number;
    if (at == left)
        return false;
    const uint8_t l = p[at++];
    *pIndefinite = false;
    size_t len = 0;
    if (l == 0x80) {
        if (!pTlv->Constructed)
            return false;  // the indefinite form is for containers only
        *pIndefinite = true;
    } else if ((l & 0x80) != 0) {
        // Long form: the low bits count the length bytes. 82 01 2C gives n = 2 and len = 0x012C =
        // 300. Four bytes at most, so len cannot overflow 32 bits.
        const unsigned n = l & 0x7F;
        if (n > 4 || n > left - at)
            return false;
        for (unsigned i = 0; i < n; ++i)
            len = (len << 8) | p[at++];
    } else {
        len = l;
    }
    if (!*pIndefinite && len > left - at)
        return false;  // passes its container
    pTlv->Length = len;
    *pHeader = at;
    return true;
}

// Measures content up to its 00 00 end marker, marker excluded, by stepping over whole elements,
// so zeros inside a value are not mistaken for the end. Only indefinite children recurse, and
// depth bounds that.
bool CBerReader::IndefiniteLength(const uint8_t* p, size_t left, unsigned depth, size_t* pLen) const
{
    if (depth > kBerMaxDepth)
        return false;
    size_t at = 0;
    for (;;) {
        if (left - at >= 2 && p[at] == 0 && p[at + 1] == 0) {
            *pLen = at;
            return true;
        }
        SBerTlv tlv;
        bool indefinite;
        size_t header;
        if (!Header(p + at, left - at, &tlv, &indefinite, &header))
            return false;
        at += header;
        if (indefinite) {
            size_t inner;
            if (!IndefiniteLength(p + at, left - at, depth + 1, &inner))
                return false;
            // The inner length leaves out the child's own end marker, hence the 2.
            at += inner + 2;
        } else {
            at += tlv.Length;
        }
    }
}

bool CBerReader::Next(SBerTlv* pTlv)
{
    // False means either end of input or malformed input; m_failed tells the two apart.
    if (m_failed || m_left == 0)
        return false;
    bool indefinite;
    size_t header;
    if (!Header(m_p, m_left, pTlv, &indefinite, &header)) {
        m_failed = true;
        return false;
    }
    size_t used = header + pTlv->Length;
    if (indefinite) {
        if (!IndefiniteLength(m_p + header, m_left - header, m_depth + 1, &pTlv->Length)) {
            m_failed = true;
            return false;
        }
        // For 30 80 02 01 05 00 00 the header is 2 and the content 3, so 7 bytes are consumed and
        // Length excludes the marker.
        used = header + pTlv->Length + 2;
    }
    pTlv->Value = m_p + header;
    m_p += used;
    m_left -= used;
    return true;
}

bool BerInteger(const SBerTlv& tlv, int64_t* pValue)
{
    if (tlv.Constructed || tlv.Length < 1 || tlv.Length > 8)
        return false;
    // Starting from all ones sign-extends negative values: FF 7F becomes -129. The arithmetic is
    // unsigned so that the shifts are well defined.
    uint64_t v = (tlv.Value[0] & 0x80) != 0 ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < tlv.Length; ++i)
        v = (v << 8) | tlv.Value[i];
    *pValue = static_cast<int64_t>(v);
    return true;
}

bool BerBoolean(const SBerTlv& tlv, bool* pValue)
{
    if (tlv.Constructed || tlv.Length != 1)
        return false;
    *pValue = tlv.Value[0] != 0;
    return true;
}

// Decodes base-128 arcs: 86 48 is 6 * 128 + 72 = 840. Empty content gives zero arcs; *pCount is
// set only on success, though arcs may be partly filled on failure.
bool BerRelativeOid(const SBerTlv& tlv, uint32_t* arcs, unsigned maxArcs, unsigned* pCount)
{
    if (tlv.Constructed)
        return false;
    unsigned count = 0;
    uint64_t arc = 0;
    bool open = false;
    for (size_t i = 0; i < tlv.Length; ++i) {
        const uint8_t b = tlv.Value[i];
        if (!open && b == 0x80)
            return false;  // an arc with a leading zero group
        arc = (arc << 7) | (b & 0x7F);
        // Checked after each group, so the 64-bit arc cannot overflow on the next shift.
        if (arc > 0xFFFFFFFFu)
            return false;
        open = (b & 0x80) != 0;
        if (open)
            continue;
        if (count == maxArcs)
            return false;
        arcs[count++] = static_cast<uint32_t>(arc);
        arc = 0;
    }
    // The last byte still announced another group, so the content is cut short.
    if (open)
        return false;
    *pCount = count;
    return true;
}

// Unwraps an explicit tag by reading the first element inside it; whatever follows that element is
// not looked at.
bool BerExplicit(const SBerTlv& outer, unsigned depth, SBerTlv* pInner)
{
    if (!outer.Constructed)
        return false;
    CBerReader r(outer, depth);
    return r.Next(pInner);
}

void CBerWriter::Bytes(const void* p, size_t n)
{
    if (!m_ok)
        return;
    // Compared with the room left rather than as m_len + n, which could wrap for a huge n.
    if (n > m_cap - m_len) {
        m_ok = false;
        return;
    }
    // Null passes a null pointer with length 0, which must not reach memcpy.
    if (n > 0)
        memcpy(m_buf + m_len, p, n);
    m_len += n;
}

void CBerWriter::Tag(uint8_t cls, bool constructed, uint32_t number)
{
    const uint8_t c = static_cast<uint8_t>(cls | (constructed ? kBerConstructed : 0));
    if (number < 0x1F) {
        const uint8_t b = static_cast<uint8_t>(c | number);
        Bytes(&b, 1);
        return;
    }
    // One lead byte plus up to five 7-bit groups for a 32-bit number. Groups are collected lowest
    // first and written in reverse: 201 gives 81 49.
    uint8_t tmp[6];
    size_t n = 0;
    tmp[n++] = static_cast<uint8_t>(c | 0x1F);
    uint8_t groups[5];
    size_t g = 0;
    do {
        groups[g++] = static_cast<uint8_t>(number & 0x7F);
        number >>= 7;
    } while (number != 0);
    while (g > 0) {
        --g;
        tmp[n++] = static_cast<uint8_t>(groups[g] | (g > 0 ? 0x80 : 0));
    }
    Bytes(tmp, n);
}

namespace {

// Writes the shortest form and returns its size, up to 9 bytes: 127 gives 7F, 128 gives 81 80, 300
// gives 82 01 2C.
size_t LengthBytes(size_t len, uint8_t* out)
{
    if (len < 0x80) {
        out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8)
        ++n;
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (size_t i = 0; i < n; ++i)
        out[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

}  // namespace

void CBerWriter::Length(size_t len)
{
    uint8_t tmp[9];
    Bytes(tmp, LengthBytes(len, tmp));
}

// Returns the offset where the content starts, to be handed to End. Containers must be ended
// innermost first, because End shifts everything after its mark and would invalidate marks further
// on.
size_t CBerWriter::Begin(uint8_t cls, uint32_t number)
{
    Tag(cls, true, number);
    return m_len;
}

void CBerWriter::End(size_t mark)
{
    if (!m_ok)
        return;
    const size_t content = m_len - mark;
    uint8_t tmp[9];
    const size_t n = LengthBytes(content, tmp);
    if (n > m_cap - m_len) {
        m_ok = false;
        return;
    }
    // Opens a gap of n bytes for the length; the ranges overlap, so memmove is required.
    memmove(m_buf + mark + n, m_buf + mark, content);
    memcpy(m_buf + mark, tmp, n);
    m_len += n;
}

void CBerWriter::Primitive(uint8_t cls, uint32_t number, const uint8_t* content, size_t len)
{
    Tag(cls, false, number);
    Length(len);
    Bytes(content, len);
}

void CBerWriter::Integer(uint8_t cls, uint32_t number, int64_t value)
{
    uint8_t b[8];
    size_t n = 8;
    for (size_t i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
    // Stopping at 7 keeps one byte, so 0 is written as 00. 127 shrinks to 7F, while 128 keeps a
    // leading zero as 00 80, or it would read back as -128.
    size_t skip = 0;
    // The first nine bits of the content must not all be equal.
    while (skip < 7 && ((b[skip] == 0x00 && (b[skip + 1] & 0x80) == 0) || (b[skip] == 0xFF && (b[skip + 1] & 0x80) != 0)))
        ++skip;
    n -= skip;
    Primitive(cls, number, b + skip, n);
}

void CBerWriter::Boolean(uint8_t cls, uint32_t number, bool value)
{
    // Writes FF for true, whereas BerBoolean accepts any nonzero byte.
    const uint8_t b = value ? 0xFF : 0x00;
    Primitive(cls, number, &b, 1);
}

void CBerWriter::Utf8(uint8_t cls, uint32_t number, const char* text, size_t len)
{
    Primitive(cls, number, reinterpret_cast<const uint8_t*>(text), len);
}

void CBerWriter::Utf8(uint8_t cls, uint32_t number, const char* text)
{
    Utf8(cls, number, text, strlen(text));
}

void CBerWriter::RelativeOid(uint8_t cls, uint32_t number, const uint32_t* arcs, unsigned count)
{
    // Room for 32 arcs of up to five groups each; a longer list fails the writer instead of being
    // cut short.
    uint8_t tmp[5 * 32];
    if (count > 32) {
        m_ok = false;
        return;
    }
    size_t n = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t groups[5];
        size_t g = 0;
        uint32_t a = arcs[i];
        do {
            groups[g++] = static_cast<uint8_t>(a & 0x7F);
            a >>= 7;
        } while (a != 0);
        while (g > 0) {
            --g;
            tmp[n++] = static_cast<uint8_t>(groups[g] | (g > 0 ? 0x80 : 0));
        }
    }
    Primitive(cls, number, tmp, n);
}

void CBerWriter::Null(uint8_t cls, uint32_t number)
{
    Primitive(cls, number, nullptr, 0);
}

// The Ctx methods wrap a universal element in a constructed context tag, which BerExplicit undoes:
// context 1 with value 5 is A1 03 02 01 05.
void CBerWriter::CtxInteger(uint32_t ctx, int64_t value)
{
    const size_t m = Begin(kBerContext, ctx);
    Integer(kBerUniversal, kBerInteger, value);
    End(m);
}

void CBerWriter::CtxBoolean(uint32_t ctx, bool value)
{
    const size_t m = Begin(kBerContext, ctx);
    Boolean(kBerUniversal, kBerBoolean, value);
    End(m);
}

void CBerWriter::CtxUtf8(uint32_t ctx, const char* text, size_t len)
{
    const size_t m = Begin(kBerContext, ctx);
    Utf8(kBerUniversal, kBerUtf8String, text, len);
    End(m);
}

void CBerWriter::CtxUtf8(uint32_t ctx, const char* text)
{
    // The length comes from strlen, so text must be non-null and terminated; text with embedded
    // zeros needs the overload that takes a length.
    CtxUtf8(ctx, text, strlen(text));
}

void CBerWriter::CtxRelativeOid(uint32_t ctx, const uint32_t* arcs, unsigned count)
{
    const size_t m = Begin(kBerContext, ctx);
    RelativeOid(kBerUniversal, kBerRelativeOid, arcs, count);
    End(m);
}

void CBerWriter::CtxNull(uint32_t ctx)
{
    const size_t m = Begin(kBerContext, ctx);
    Null(kBerUniversal, kBerNull);
    End(m);
}

}  // namespace ember
