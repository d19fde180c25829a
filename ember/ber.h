// The BER subset Glow uses.
//
// Reading: a CBerReader is a window over one constructed value's content
// (or a whole message). Each element read is checked against what is left
// of the window, so nothing read can reach past its container: tags of up
// to four number octets, lengths short or long (up to four octets), and the
// indefinite form on constructed values, whose end is found by walking their
// content to the end-of-contents octets within a bounded depth.
// Writing: a CBerWriter fills a caller's buffer with definite lengths of the
// shortest form, moving a container's content when its length is known; it
// never writes past the buffer, and its first failure sticks.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ember {

const uint8_t kBerUniversal = 0x00;
const uint8_t kBerApplication = 0x40;
const uint8_t kBerContext = 0x80;
const uint8_t kBerPrivate = 0xC0;
const uint8_t kBerConstructed = 0x20;

const uint32_t kBerBoolean = 1;
const uint32_t kBerInteger = 2;
const uint32_t kBerOctetString = 4;
const uint32_t kBerNull = 5;
const uint32_t kBerReal = 9;
const uint32_t kBerUtf8String = 12;
const uint32_t kBerRelativeOid = 13;
const uint32_t kBerSequence = 16;
const uint32_t kBerSet = 17;

const unsigned kBerMaxDepth = 64;  // nesting of indefinite lengths we walk

struct SBerTlv {
    uint8_t Class = 0;          // kBerUniversal, kBerApplication, kBerContext, kBerPrivate
    bool Constructed = false;
    uint32_t Number = 0;
    const uint8_t* Value = nullptr;  // the content, without end-of-contents octets
    size_t Length = 0;

    bool Is(uint8_t cls, uint32_t number) const { return Class == cls && Number == number; }
};

class CBerReader {
public:
    CBerReader(const uint8_t* data, size_t len, unsigned depth = 0) : m_p(data), m_left(len), m_depth(depth) {}
    // The content of a constructed element, one level deeper.
    explicit CBerReader(const SBerTlv& tlv, unsigned depth) : CBerReader(tlv.Value, tlv.Length, depth) {}

    // The next element; false at the end of the window or when the element
    // is malformed (Failed() then tells, and the reader stays failed).
    bool Next(SBerTlv* pTlv);
    bool AtEnd() const { return m_left == 0; }
    bool Failed() const { return m_failed; }
    unsigned Depth() const { return m_depth; }

private:
    bool Header(const uint8_t* p, size_t left, SBerTlv* pTlv, bool* pIndefinite, size_t* pHeader) const;
    // Length of an indefinite content starting at p: the bytes up to its
    // end-of-contents octets (not counted).
    bool IndefiniteLength(const uint8_t* p, size_t left, unsigned depth, size_t* pLen) const;

    const uint8_t* m_p;
    size_t m_left;
    unsigned m_depth;
    bool m_failed = false;
};

// Content decoders.
bool BerInteger(const SBerTlv& tlv, int64_t* pValue);
bool BerBoolean(const SBerTlv& tlv, bool* pValue);
// RELATIVE-OID: its arcs (each below 2^32) into arcs; false past maxArcs.
bool BerRelativeOid(const SBerTlv& tlv, uint32_t* arcs, unsigned maxArcs, unsigned* pCount);
// The one universal value an explicit context tag holds.
bool BerExplicit(const SBerTlv& outer, unsigned depth, SBerTlv* pInner);

class CBerWriter {
public:
    CBerWriter(uint8_t* buf, size_t cap) : m_buf(buf), m_cap(cap) {}

    // A constructed value; End(mark) sets its length. Marks nest.
    size_t Begin(uint8_t cls, uint32_t number);
    void End(size_t mark);

    void Integer(uint8_t cls, uint32_t number, int64_t value);
    void Boolean(uint8_t cls, uint32_t number, bool value);
    void Utf8(uint8_t cls, uint32_t number, const char* text, size_t len);
    void Utf8(uint8_t cls, uint32_t number, const char* text);
    void RelativeOid(uint8_t cls, uint32_t number, const uint32_t* arcs, unsigned count);
    void Null(uint8_t cls, uint32_t number);

    // A context tag [ctx] holding one universal value (explicit tagging).
    void CtxInteger(uint32_t ctx, int64_t value);
    void CtxBoolean(uint32_t ctx, bool value);
    void CtxUtf8(uint32_t ctx, const char* text, size_t len);
    void CtxUtf8(uint32_t ctx, const char* text);
    void CtxRelativeOid(uint32_t ctx, const uint32_t* arcs, unsigned count);
    void CtxNull(uint32_t ctx);

    bool Ok() const { return m_ok; }
    size_t Length() const { return m_len; }
    const uint8_t* Data() const { return m_buf; }
    void Clear() { m_len = 0; m_ok = true; }

private:
    void Tag(uint8_t cls, bool constructed, uint32_t number);
    void Length(size_t len);
    void Bytes(const void* p, size_t n);
    void Primitive(uint8_t cls, uint32_t number, const uint8_t* content, size_t len);

    uint8_t* m_buf;
    size_t m_cap;
    size_t m_len = 0;
    bool m_ok = true;
};

}  // namespace ember
