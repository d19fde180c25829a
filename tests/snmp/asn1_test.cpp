// The BER codec with exact bytes: shortest forms on output, every length
// checked against its enclosing element on input.
#include <gtest/gtest.h>
#include <string.h>

#include "snmp/agent/snmp_asn1.h"
#include "tests/snmp/snmp_test_util.h"

using snmp_test::Bytes;
using snmp_test::Hex;

namespace {

// Runs a fill function on a fresh writer and returns just the bytes it produced. The parameter is
// a plain function pointer, so a lambda passed here can't capture anything, and the output has to
// fit in 64 bytes.
std::string Written(void (*fill)(CBerWriter*))
{
    uint8_t buf[64];
    CBerWriter w(buf, sizeof buf);
    fill(&w);
    EXPECT_TRUE(w.Ok());
    return std::string(reinterpret_cast<char*>(buf), w.Length());
}

struct SIntCase {
    int32_t value;
    const char* bytes;
};

TEST(BerWriter, IntegersUseTheFewestOctetsThatKeepTheSign)
{
    // The values sit on both sides of each change in length. 127 fits in one octet as 7F, but 128
    // as a lone 80 would read back as -128, so it gets a leading 00. Likewise -129 needs FF 7F,
    // since 7F alone would be +127.
    const SIntCase cases[] = {
        {0, "02 01 00"},          {1, "02 01 01"},          {127, "02 01 7F"},
        {128, "02 02 00 80"},     {-1, "02 01 FF"},         {-128, "02 01 80"},
        {-129, "02 02 FF 7F"},    {32767, "02 02 7F FF"},   {32768, "02 03 00 80 00"},
        {-32769, "02 03 FF 7F FF"}, {0x7FFFFFFF, "02 04 7F FF FF FF"},
        {static_cast<int32_t>(0x80000000u), "02 04 80 00 00 00"},
    };
    for (const SIntCase& c : cases) {
        uint8_t buf[16];
        CBerWriter w(buf, sizeof buf);
        w.WriteInt(ASN_INTEGER, c.value);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf), w.Length())), c.bytes) << c.value;
    }
}

struct SUnsignedCase {
    uint32_t value;
    const char* bytes;
};

TEST(BerWriter, UnsignedValuesAreShortestTwosComplementAtEveryLength)
{
    // Unsigned values use the signed INTEGER form, so a set top bit costs an extra octet:
    // 0xFFFFFFFF takes five content octets, one more than its own size.
    const SUnsignedCase cases[] = {
        {0, "43 01 00"},
        {0x7F, "43 01 7F"},
        {150, "43 02 00 96"},  // a leading zero whenever the top bit is set
        {0xFF, "43 02 00 FF"},
        {0x100, "43 02 01 00"},
        {0x8000, "43 03 00 80 00"},
        {0x7FFFFF, "43 03 7F FF FF"},
        {0x800000, "43 04 00 80 00 00"},
        {0x7FFFFFFF, "43 04 7F FF FF FF"},
        {0xFFFFFFFF, "43 05 00 FF FF FF FF"},
    };
    for (const SUnsignedCase& c : cases) {
        uint8_t buf[16];
        CBerWriter w(buf, sizeof buf);
        w.WriteUnsigned(ASN_TIMETICKS, c.value);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf), w.Length())), c.bytes) << c.value;
        uint32_t back = 0;
        // Skips the tag and the length octet. The content is at most five octets here, so the
        // length takes a single octet.
        EXPECT_TRUE(snmp_asn_decode_unsigned(buf + 2, w.Length() - 2, &back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(BerWriter, LengthsAndSequences)
{
    uint8_t buf[400];
    std::string data(300, 'x');
    // The lengths straddle the steps in the length form: 127 is the last that fits in one octet,
    // 128 needs 81 and one octet, 256 needs 82 and two.
    const struct {
        size_t len;
        const char* header;
    } cases[] = {{0, "04 00"}, {127, "04 7F"}, {128, "04 81 80"}, {255, "04 81 FF"}, {256, "04 82 01 00"}};
    for (const auto& c : cases) {
        CBerWriter w(buf, sizeof buf);
        w.WriteOctets(ASN_OCTET_STR, reinterpret_cast<const uint8_t*>(data.data()), c.len);
        ASSERT_TRUE(w.Ok());
        // Counts the octets in the hex text, at two digits each with a space between: "04 81 80"
        // has 8 characters, and 8 / 3 + 1 = 3.
        size_t hl = strlen(c.header) / 3 + 1;
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buf), hl)), c.header);
        EXPECT_EQ(w.Length(), hl + c.len);
    }
    // A SEQUENCE is always tag, 0x82 and two length octets, even when short.
    EXPECT_EQ(Hex(Written([](CBerWriter* w) {
                  // BeginSequence returns a mark that EndSequence needs to set the length once the
                  // content is known. With a length field of fixed size the content need not move.
                  // Here the NULL takes two octets, hence 82 00 02.
                  size_t m = w->BeginSequence(ASN_SEQUENCE);
                  w->WriteNull(ASN_NULL);
                  w->EndSequence(m);
              })),
              "30 82 00 02 05 00");
}

TEST(BerWriter, ObjectIdentifiers)
{
    EXPECT_EQ(Hex(Written([](CBerWriter* w) {
                  // The first two arcs share one octet, 1 * 40 + 3 = 43 = 2B. 90417 is 5 * 16384 +
                  // 66 * 128 + 49, so it becomes 85 C2 31, with the top bit set on all but the
                  // last octet.
                  const uint32_t oid[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24};
                  w->WriteOid(oid, 9);
              })),
              "06 0A 2B 06 01 04 01 85 C2 31 32 18");
    EXPECT_EQ(Hex(Written([](CBerWriter* w) {
                  // Under root 2 the second arc may exceed 39: 2 * 40 + 999 = 1079 = 8 * 128 + 55,
                  // written as 88 37. The largest 32-bit arc takes five octets.
                  const uint32_t oid[] = {2, 999, 0xFFFFFFFF};
                  w->WriteOid(oid, 3);
              })),
              "06 07 88 37 8F FF FF FF 7F");
    // Arcs BER cannot combine are refused, not written wrongly.
    const uint32_t bad[][2] = {{3, 1}, {1, 40}, {0, 40}};
    // The first arc must be 0, 1 or 2, and under 0 and 1 the second stops at 39. Otherwise 1.40
    // would give 80, the same octet as 2.0.
    for (const auto& b : bad) {
        uint8_t buf[16];
        CBerWriter w(buf, sizeof buf);
        w.WriteOid(b, 2);
        EXPECT_FALSE(w.Ok()) << b[0] << "." << b[1];
    }
}

TEST(BerWriter, NeverWritesPastItsCapacity)
{
    uint8_t buf[32];
    memset(buf, 0xEE, sizeof buf);
    // The full element needs 4 + 2 + 8 = 14 octets, so each capacity from 0 to 11 must fail. The
    // buffer is filled once; as the capacity grows, whatever earlier rounds wrote lies below the
    // current limit and the 0xEE check stays valid.
    for (size_t cap = 0; cap < 12; ++cap) {
        CBerWriter w(buf, cap);
        size_t m = w.BeginSequence(ASN_SEQUENCE);
        w.WriteOctets(ASN_OCTET_STR, reinterpret_cast<const uint8_t*>("abcdefgh"), 8);
        // Called even though the writer has already run out of room, so closing a sequence must
        // not patch a length outside the capacity either.
        w.EndSequence(m);
        EXPECT_FALSE(w.Ok()) << cap;
        EXPECT_LE(w.Length(), cap);
        for (size_t i = cap; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0xEE) << "written past capacity " << cap;
    }
}

struct SBadCase {
    const char* name;
    const char* bytes;
};

TEST(BerReader, RefusesMalformedElements)
{
    // Each entry breaks one rule. The five-octet length is refused for its form, although its
    // value is just 3; 84 80 00 00 00 stands for 2^31, one above the limit; and 1F, with its low
    // five bits set, announces a tag that goes on in further octets.
    const SBadCase cases[] = {
        {"indefinite length", "30 80 02 01 00 00 00"},
        {"length past the data", "30 05 02 01 00"},
        {"five length octets", "30 85 00 00 00 00 03 02 01 00"},
        {"length above 31 bits", "30 84 80 00 00 00"},
        {"long form cut off", "30 82 00"},
        {"multi-octet tag", "1F 01 00"},
        {"header only", "30"},
    };
    for (const SBadCase& c : cases) {
        std::string b = Bytes(c.bytes);
        CBerReader r(reinterpret_cast<const uint8_t*>(b.data()), b.size());
        uint8_t tag;
        const uint8_t* content;
        size_t len;
        EXPECT_FALSE(r.ReadElement(&tag, &content, &len)) << c.name;
    }
}

TEST(BerReader, AnInnerLengthIsCheckedAgainstItsEnclosingElement)
{
    // The INTEGER claims 4 octets; the datagram has them, its SEQUENCE does not.
    std::string b = Bytes("30 03 02 04 01 02 03 04");
    CBerReader r(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    CBerReader inner(nullptr, 0);
    // The outer length 3 is valid, so this succeeds and leaves inner with just 02 04 01. The
    // INTEGER then has one content octet in reach and not four, even though the other three follow
    // in the same buffer.
    ASSERT_TRUE(r.ReadConstructed(ASN_SEQUENCE, &inner));
    int32_t v;
    EXPECT_FALSE(inner.ReadInt(&v));
}

TEST(BerReader, Integers)
{
    // At most four octets are accepted for a signed value: 00 80 00 00 00 would be 2^31, one more
    // than int32_t holds.
    const struct {
        const char* content;
        bool ok;
        int32_t value;
    } cases[] = {
        {"", false, 0},  // an empty INTEGER
        {"00", true, 0},
        {"FF", true, -1},
        {"00 FF", true, 255},
        {"80 00 00 00", true, static_cast<int32_t>(0x80000000u)},
        {"7F FF FF FF", true, 0x7FFFFFFF},
        {"00 80 00 00 00", false, 0},  // five octets
    };
    for (const auto& c : cases) {
        std::string b = Bytes(c.content);
        int32_t v = 12345;
        EXPECT_EQ(snmp_asn_decode_int(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v), c.ok) << c.content;
        // The output is compared after success alone; a refused value makes no promise about it.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.content;
        }
    }
    // Five octets pass when the first is 00, as for 0xFFFFFFFF, while 01 00 00 00 00 is 2^32 and
    // doesn't fit. A lone 96 is taken as 150 although its top bit is set.
    const struct {
        const char* content;
        bool ok;
        uint32_t value;
    } ucases[] = {{"", false, 0}, {"00 FF FF FF FF", true, 0xFFFFFFFF}, {"01 00 00 00 00", false, 0},
                  {"96", true, 0x96}};
    for (const auto& c : ucases) {
        std::string b = Bytes(c.content);
        uint32_t v = 0;
        EXPECT_EQ(snmp_asn_decode_unsigned(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &v), c.ok)
            << c.content;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.content;
        }
    }
}

TEST(BerReader, ObjectIdentifiers)
{
    // The first sub-identifier is split by value: 27 is 39 and gives 0.39, 2B is 43 and gives 1.3,
    // 50 is 80 and gives 2.0. Root 2 takes everything from 80 up, so 88 37 (1079) gives 2.999.
    // Empty content counts as 0.0.
    const struct {
        const char* content;
        bool ok;
        const char* oid;
    } cases[] = {
        {"", true, ".0.0"},
        {"2B 06 01", true, ".1.3.6.1"},
        {"27", true, ".0.39"},
        {"50", true, ".2.0"},
        {"88 37", true, ".2.999"},
        {"2B 8F FF FF FF 7F", true, ".1.3.4294967295"},
        {"2B 90 80 80 80 00", false, ""},  // 2^32 does not fit
        {"2B 81", false, ""},              // cut off
        {"81", false, ""},                 // first sub-identifier cut off
    };
    for (const auto& c : cases) {
        std::string b = Bytes(c.content);
        uint32_t arcs[MAX_OID_LEN];
        unsigned n = 0;
        bool ok = snmp_asn_decode_oid(reinterpret_cast<const uint8_t*>(b.data()), b.size(), arcs, MAX_OID_LEN, &n);
        EXPECT_EQ(ok, c.ok) << c.content;
        if (ok) {
            EXPECT_EQ(snmp_test::OidText(std::vector<uint32_t>(arcs, arcs + n)), c.oid);
        }
    }
    // 128 arcs fit, 129 do not.
    std::string oid128 = "\x2B" + std::string(126, '\x01');
    uint32_t arcs[MAX_OID_LEN];
    unsigned n = 0;
    // The octet 2B yields two arcs and the 126 octets behind it one each, 128 in total.
    EXPECT_TRUE(snmp_asn_decode_oid(reinterpret_cast<const uint8_t*>(oid128.data()), oid128.size(), arcs,
                                    MAX_OID_LEN, &n));
    EXPECT_EQ(n, 128u);
    std::string oid129 = oid128 + "\x01";
    // One more octet makes a 129th arc, which has to be refused because the array has no room for
    // it.
    EXPECT_FALSE(snmp_asn_decode_oid(reinterpret_cast<const uint8_t*>(oid129.data()), oid129.size(), arcs,
                                     MAX_OID_LEN, &n));
}

TEST(BerReader, OctetStringsRespectTheCallersBuffer)
{
    std::string b = Bytes("04 03 61 62 63");
    // Room for the three content octets and the terminator.
    uint8_t out[4];
    size_t n;
    CBerReader r1(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    ASSERT_TRUE(r1.ReadOctets(out, sizeof out, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[3], 0);  // terminated when there is room
    // A fresh reader is needed, as r1 has already moved past the element.
    CBerReader r2(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    // Three octets don't fit in two: the read fails and doesn't hand back a shortened string.
    EXPECT_FALSE(r2.ReadOctets(out, 2, &n));
}

}  // namespace
