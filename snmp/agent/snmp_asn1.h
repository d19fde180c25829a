// The agent's own BER codec for the subset of ASN.1 that SNMPv1 uses.
//
// Reading: a CBerReader is a window over one element's content; every length
// read from the data is checked against what is left of that window, so no
// element can reach past the one that encloses it. Tags are single octets,
// lengths short or long form with one to four octets (the indefinite form is
// refused).
// Writing: a CBerWriter fills a caller's buffer and never writes past its
// capacity; the first failure sticks and the whole message is then refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

const uint8_t ASN_INTEGER = 0x02;
const uint8_t ASN_OCTET_STR = 0x04;
const uint8_t ASN_NULL = 0x05;
const uint8_t ASN_OBJECT_ID = 0x06;
const uint8_t ASN_SEQUENCE = 0x30;
const uint8_t ASN_IPADDRESS = 0x40;
const uint8_t ASN_COUNTER = 0x41;
const uint8_t ASN_GAUGE = 0x42;
const uint8_t ASN_TIMETICKS = 0x43;
const uint8_t ASN_UINTEGER = 0x47;
const uint8_t SNMP_NOSUCHOBJECT = 0x80;
const uint8_t SNMP_NOSUCHINSTANCE = 0x81;
const uint8_t SNMP_ENDOFMIBVIEW = 0x82;

const unsigned MAX_OID_LEN = 128;

// Content decoders, also used on their own by the tests.
bool snmp_asn_decode_int(const uint8_t* content, size_t len, int32_t* pValue);
bool snmp_asn_decode_unsigned(const uint8_t* content, size_t len, uint32_t* pValue);
// *pArcs gets the arc count (at most maxArcs); empty content is 0.0.
bool snmp_asn_decode_oid(const uint8_t* content, size_t len, uint32_t* arcs, unsigned maxArcs, unsigned* pArcs);

class CBerReader {
public:
    CBerReader(const uint8_t* data, size_t len) : m_p(data), m_left(len) {}

    // Any element: its tag and content window; the reader moves past it.
    bool ReadElement(uint8_t* pTag, const uint8_t** pContent, size_t* pLen);
    // An element that must carry tag; *pInner becomes its content.
    bool ReadConstructed(uint8_t tag, CBerReader* pInner);
    bool ReadInt(int32_t* pValue);
    // OCTET STRING into buf (at most cap octets; a terminating zero is added
    // when there is room).
    bool ReadOctets(uint8_t* buf, size_t cap, size_t* pLen);
    bool ReadOid(uint32_t* arcs, unsigned maxArcs, unsigned* pArcs);

    bool AtEnd() const { return m_left == 0; }
    size_t Left() const { return m_left; }

private:
    const uint8_t* m_p;
    size_t m_left;
};

class CBerWriter {
public:
    CBerWriter(uint8_t* buf, size_t cap) : m_buf(buf), m_cap(cap), m_len(0), m_ok(true) {}

    // Tag, 0x82 and a two-octet length filled in by EndSequence.
    size_t BeginSequence(uint8_t tag);
    void EndSequence(size_t mark);

    void WriteInt(uint8_t tag, int32_t value);
    void WriteUnsigned(uint8_t tag, uint32_t value);
    void WriteOctets(uint8_t tag, const uint8_t* data, size_t len);
    void WriteNull(uint8_t tag);
    void WriteOid(const uint32_t* arcs, unsigned count);

    bool Ok() const { return m_ok; }
    size_t Length() const { return m_len; }

private:
    void Put(uint8_t b);
    void PutLength(size_t len);
    void Header(uint8_t tag, size_t len);

    uint8_t* m_buf;
    size_t m_cap;
    size_t m_len;
    bool m_ok;
};
