// The BER subset: integers as the protocol's table gives them, lengths in
// both forms, indefinite lengths, and a reader that never reaches past a
// container.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "ember/ber.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the given writes on a fresh 4096-octet buffer and returns just the octets the writer counts
// as used. The largest caller, a 3000-character string in its container, fits with room to spare.
// A writer that ran out of room fails the calling test here, but the octets still come back, so
// the caller's own comparison also runs.
Bytes Written(const std::function<void(ember::CBerWriter&)>& write)
{
    uint8_t buf[4096];
    ember::CBerWriter w(buf, sizeof buf);
    write(w);
    EXPECT_TRUE(w.Ok());
    return Bytes(buf, buf + w.Length());
}

// Each value is checked both ways: written and compared with the exact octets, then read back. The
// content is the shortest two's complement form, so 255 needs a leading 00, since FF alone is -1,
// while -128 fits in the single octet 80.
TEST(Ber, IntegersEncodeAsTheTableGivesThem)
{
    const struct {
        int64_t Value;
        Bytes Content;
    } cases[] = {
        {1, {0x01}},           {-1, {0xFF}},           {255, {0x00, 0xFF}},
        {127, {0x7F}},         {128, {0x00, 0x80}},    {-128, {0x80}},
        {65535, {0x00, 0xFF, 0xFF}}, {32768, {0x00, 0x80, 0x00}}, {-32768, {0x80, 0x00}},
        {0, {0x00}},
        {INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MIN, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // One length octet is enough, as the longest content here is 8 octets and the short form
        // reaches 127.
        Bytes expect = {0x02, static_cast<uint8_t>(c.Content.size())};
        expect.insert(expect.end(), c.Content.begin(), c.Content.end());
        const Bytes got = Written([&](ember::CBerWriter& w) { w.Integer(ember::kBerUniversal, ember::kBerInteger, c.Value); });
        EXPECT_EQ(got, expect);
        ember::CBerReader r(got.data(), got.size());
        ember::SBerTlv tlv;
        ASSERT_TRUE(r.Next(&tlv));
        int64_t back = 0;
        ASSERT_TRUE(ember::BerInteger(tlv, &back));
        EXPECT_EQ(back, c.Value);
    }
}

TEST(Ber, ContainerLengthsTakeTheShortestForm)
{
    // The sizes sit on both sides of each change of length form, for the string and its container
    // separately. At 127 the string still has a one-octet length, but with its header it makes
    // 129, so the container already needs two.
    for (size_t n : {size_t(0), size_t(127), size_t(128), size_t(255), size_t(256), size_t(3000)}) {
        SCOPED_TRACE(n);
        const std::string text(n, 'x');
        const Bytes got = Written([&](ember::CBerWriter& w) {
            const size_t m = w.Begin(ember::kBerContext, 1);
            w.Utf8(ember::kBerUniversal, ember::kBerUtf8String, text.data(), text.size());
            w.End(m);
        });
        const size_t inner = n < 128 ? 2 + n : n < 256 ? 3 + n : 4 + n;
        const size_t outerLen = inner < 128 ? 1 : inner < 256 ? 2 : 3;
        ASSERT_EQ(got.size(), 1 + outerLen + inner);
        // Context class 80, constructed bit 20 and tag number 1 give A1.
        EXPECT_EQ(got[0], 0xA1);
        ember::CBerReader r(got.data(), got.size());
        ember::SBerTlv outer, str;
        ASSERT_TRUE(r.Next(&outer));
        EXPECT_TRUE(r.AtEnd());
        ASSERT_TRUE(ember::BerExplicit(outer, 1, &str));
        EXPECT_TRUE(str.Is(ember::kBerUniversal, ember::kBerUtf8String));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(str.Value), str.Length), text);
    }
}

TEST(Ber, IndefiniteLengthsOnContainersAreRead)
{
    // [APPLICATION 3] { [0] { INTEGER 5 } [2] { [1] { } } } with indefinite
    // lengths at every level but the integer, then a sibling.
    const Bytes data = {0x63, 0x80, 0xA0, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00,
                        0xA2, 0x80, 0xA1, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF};
    ember::CBerReader r(data.data(), data.size());
    ember::SBerTlv node, boolean;
    ASSERT_TRUE(r.Next(&node));
    EXPECT_TRUE(node.Is(ember::kBerApplication, 3));
    // The length leaves out the closing 00 00: 7 octets for [0] with its own end marker and 8 for
    // [2] with its own make 15. The next read must still skip the node's marker to land on the
    // boolean.
    EXPECT_EQ(node.Length, 15u);
    ASSERT_TRUE(r.Next(&boolean));
    EXPECT_TRUE(boolean.Is(ember::kBerUniversal, ember::kBerBoolean));
    EXPECT_TRUE(r.AtEnd());
    ember::CBerReader in(node, 1);
    ember::SBerTlv number, children, inner;
    ASSERT_TRUE(in.Next(&number));
    ASSERT_TRUE(ember::BerExplicit(number, 2, &inner));
    int64_t v = 0;
    ASSERT_TRUE(ember::BerInteger(inner, &v));
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(in.Next(&children));
    EXPECT_TRUE(children.Is(ember::kBerContext, 2));
    EXPECT_EQ(children.Length, 4u);
    // Running out of elements and meeting a malformed one both make Next return false; Failed
    // tells them apart, and here it must stay false.
    EXPECT_FALSE(in.Next(&inner));
    EXPECT_FALSE(in.Failed());
}

TEST(Ber, MalformedElementsFailTheReaderWithoutReadingPastIt)
{
    // Each entry must fail at the very first element. The five-octet length spells 1 and one
    // content octet does follow, so the number of length octets is the only thing wrong with it;
    // the five-octet tag number is likewise followed by a valid zero length. The indefinite child
    // case claims 9 octets with 3 left, which shows only when the reader walks the children to
    // find the container's end.
    const struct {
        const char* Name;
        Bytes Data;
    } cases[] = {
        {"length passes the container", {0x30, 0x05, 0x02, 0x01}},
        {"long length passes the container", {0x30, 0x82, 0x01, 0x00, 0x02}},
        {"long length of five octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"long length cut", {0x30, 0x82, 0x01}},
        {"indefinite primitive", {0x02, 0x80, 0x01, 0x00, 0x00}},
        {"indefinite with no end", {0x30, 0x80, 0x02, 0x01, 0x01}},
        {"indefinite child passes the parent", {0x30, 0x80, 0x02, 0x09, 0x01, 0x00, 0x00}},
        {"tag number cut", {0x5F, 0x81}},
        {"tag number of five octets", {0x5F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}},
        {"tag alone", {0x30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The data sits at the end of a buffer whose next bytes are poison;
        // ASan catches any read past it.
        std::vector<uint8_t> heap(c.Data);
        ember::CBerReader r(heap.data(), heap.size());
        ember::SBerTlv tlv;
        EXPECT_FALSE(r.Next(&tlv));
        EXPECT_TRUE(r.Failed());
        // A failure sticks: asking again must not resume somewhere inside the bad data.
        EXPECT_FALSE(r.Next(&tlv));
    }
}

TEST(Ber, IndefiniteNestingIsBounded)
{
    // One container too many, each opened as 30 80 and closed by its own 00 00, so depth is the
    // only fault.
    Bytes deep;
    for (unsigned i = 0; i < ember::kBerMaxDepth + 1; ++i) {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    for (unsigned i = 0; i < ember::kBerMaxDepth + 1; ++i) {
        deep.push_back(0x00);
        deep.push_back(0x00);
    }
    ember::CBerReader r(deep.data(), deep.size());
    ember::SBerTlv tlv;
    EXPECT_FALSE(r.Next(&tlv));
    EXPECT_TRUE(r.Failed());
    // one level less is read
    Bytes ok(deep.begin() + 2, deep.end() - 2);
    ember::CBerReader r2(ok.data(), ok.size());
    EXPECT_TRUE(r2.Next(&tlv));
}

TEST(Ber, MultiOctetTagsRoundTrip)
{
    const Bytes got = Written([](ember::CBerWriter& w) {
        const size_t m = w.Begin(ember::kBerApplication, 200);
        w.End(m);
    });
    // 7F is application class 40, constructed 20 and 1F, which says the tag number follows in
    // groups of 7 bits. 200 is 1 * 128 + 72, hence 81 48.
    EXPECT_EQ(got, (Bytes{0x7F, 0x81, 0x48, 0x00}));
    ember::CBerReader r(got.data(), got.size());
    ember::SBerTlv tlv;
    ASSERT_TRUE(r.Next(&tlv));
    EXPECT_TRUE(tlv.Is(ember::kBerApplication, 200));
    EXPECT_TRUE(tlv.Constructed);
}

TEST(Ber, RelativeOids)
{
    const uint32_t arcs[] = {1, 2, 17, 200, 0xFFFFFFFFu};
    const Bytes got = Written([&](ember::CBerWriter& w) { w.RelativeOid(ember::kBerUniversal, ember::kBerRelativeOid, arcs, 5); });
    // The arcs take 1, 1, 1, 2 and 5 octets, which gives the length 0A. The largest arc puts its
    // top 4 bits in 8F and 7 bits in each of the four octets after it.
    EXPECT_EQ(got, (Bytes{0x0D, 0x0A, 0x01, 0x02, 0x11, 0x81, 0x48, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));
    ember::CBerReader r(got.data(), got.size());
    ember::SBerTlv tlv;
    ASSERT_TRUE(r.Next(&tlv));
    uint32_t back[8];
    unsigned n = 0;
    ASSERT_TRUE(ember::BerRelativeOid(tlv, back, 8, &n));
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 5), std::vector<uint32_t>(arcs, arcs + 5));
    EXPECT_FALSE(ember::BerRelativeOid(tlv, back, 4, &n));  // more arcs than room

    // The last entry is the smallest arc that overflows: 10 hex shifted left by 28 bits is 2 to
    // the power 32.
    const struct {
        const char* Name;
        Bytes Content;
        bool Ok;
    } cases[] = {
        {"empty", {}, true},
        {"leading zero group", {0x80, 0x01}, false},
        {"cut arc", {0x01, 0x81}, false},
        {"arc past 32 bits", {0x90, 0x80, 0x80, 0x80, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ember::SBerTlv t;
        t.Value = c.Content.data();
        t.Length = c.Content.size();
        EXPECT_EQ(ember::BerRelativeOid(t, back, 8, &n), c.Ok);
    }
}

TEST(Ber, AWriterNeverWritesPastItsBuffer)
{
    uint8_t buf[64];
    // The capacities run from nothing to a little past what the message needs, so the room runs
    // out at every possible octet, and the calls after that, End included, must still be harmless.
    for (size_t cap = 0; cap < 24; ++cap) {
        SCOPED_TRACE(cap);
        memset(buf, 0xAA, sizeof buf);
        ember::CBerWriter w(buf, cap);
        const size_t m = w.Begin(ember::kBerApplication, 1);
        w.CtxInteger(0, 123456);
        w.CtxUtf8(1, "abcdefgh");
        w.End(m);
        // The integer takes 3 content octets and two headers, 7 in all; the string takes 8 and two
        // headers, 12 in all; the outer header adds 2, which makes 21.
        EXPECT_EQ(w.Ok(), cap >= 21u);
        for (size_t i = cap; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0xAA) << i;
    }
}

}  // namespace
