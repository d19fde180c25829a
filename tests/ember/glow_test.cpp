// Reading consumers' requests: numbered and qualified, nested or not,
// definite and indefinite lengths, with unknown and malformed elements
// skipped and the rest kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ember/glow.h"
#include "tests/ember/glow_util.h"

namespace {

using ember_test::CRequest;
using Bytes = std::vector<uint8_t>;
using ember::SGlowRequest;
using ember::SGlowRequests;

// Copies the arcs in use into a vector, so that paths compare as text such as "1.2.3".
std::string PathOf(const SGlowRequest& r)
{
    return ember_test::PathText(std::vector<uint32_t>(r.Path.Arc, r.Path.Arc + r.Path.Count));
}

// One static result serves all calls, so the next Read overwrites what an earlier pointer shows;
// finish with one message before reading another. Text values point into msg, which has to outlive
// their use.
SGlowRequests* Read(const Bytes& msg)
{
    static SGlowRequests out;
    EXPECT_TRUE(ember::GlowReadRequests(msg.data(), msg.size(), &out));
    return &out;
}

// Both messages ask for command 32 (0x20) at the root. The second adds a field [1] holding -1, the
// mask for all fields, and must read the same, with an empty path.
TEST(GlowRequests, TheConsumersFirstMessagesAreAGetDirectoryOnTheRoot)
{
    // as two consumers from the npm registry send them, S101 header and CRC removed
    const Bytes connection = {0x60, 0x0b, 0x6b, 0x09, 0xa0, 0x07, 0x62, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x20};
    const Bytes withMask = {0x60, 0x10, 0x6b, 0x0e, 0xa0, 0x0c, 0x62, 0x0a, 0xa0, 0x03,
                            0x02, 0x01, 0x20, 0xa1, 0x03, 0x02, 0x01, 0xff};
    for (const Bytes& m : {connection, withMask}) {
        SGlowRequests* r = Read(m);
        ASSERT_EQ(r->Count, 1u);
        EXPECT_EQ(r->Item[0].Kind, SGlowRequest::kCommand);
        EXPECT_EQ(r->Item[0].Command, ember::kGlowGetDirectory);
        EXPECT_EQ(r->Item[0].Element, ember::EGlowElement::kRoot);
        EXPECT_EQ(r->Item[0].Path.Count, 0u);
    }
}

TEST(GlowRequests, NestedAndQualifiedElementsNameTheSamePath)
{
    CRequest nested;
    const uint32_t path[] = {1, 2, 3};
    // The last argument chooses the form: false reaches 1.2.3 through nested elements, true names
    // the whole path in one qualified element. The reader has to give the same path for both and
    // tell them apart by Qualified alone.
    nested.W().OpenElement(ember::kGlowMatrix, path, 3, false);
    nested.InChildren([&] { nested.Command(ember::kGlowGetDirectory); });
    CRequest qualified;
    qualified.W().OpenElement(ember::kGlowMatrix, path, 3, true);
    qualified.InChildren([&] { qualified.Command(ember::kGlowSubscribe); });
    SGlowRequests* r = Read(nested.Done());
    ASSERT_EQ(r->Count, 1u);
    EXPECT_EQ(PathOf(r->Item[0]), "1.2.3");
    EXPECT_EQ(r->Item[0].Element, ember::EGlowElement::kMatrix);
    EXPECT_FALSE(r->Item[0].Qualified);
    // This refills the result that r already points to, so the checks on the nested message have
    // to come before it.
    r = Read(qualified.Done());
    ASSERT_EQ(r->Count, 1u);
    EXPECT_EQ(PathOf(r->Item[0]), "1.2.3");
    EXPECT_EQ(r->Item[0].Command, ember::kGlowSubscribe);
    EXPECT_TRUE(r->Item[0].Qualified);
}

TEST(GlowRequests, ConnectionsValuesAndInvocations)
{
    CRequest m;
    const uint32_t matrix[] = {1, 2, 1};
    // The height with just the root open. Closing back to it after each element makes the next one
    // a sibling rather than a child.
    const unsigned h = m.W().Height();
    m.W().OpenElement(ember::kGlowMatrix, matrix, 3, true);
    m.W().OpenSequenceField(5);
    // The reader reports what was sent without judging it: target -1 and an empty source list must
    // come through unchanged, since refusing them is left to whoever handles the request.
    const struct {
        int64_t Target;
        std::vector<uint32_t> Sources;
        int64_t Operation;
    } conns[] = {{0, {0, 2}, 1}, {1, {2}, 0}, {-1, {5}, 0}, {3, {}, 2}};
    for (const auto& c : conns) {
        // Each connection closes back to this height, inside the still open connections field, so
        // that all four end up in one matrix element.
        const unsigned hc = m.W().Height();
        m.W().Open(ember::kBerContext, 0);
        m.W().Open(ember::kBerApplication, ember::kGlowConnection);
        m.B().CtxInteger(0, c.Target);
        m.B().CtxRelativeOid(1, c.Sources.data(), static_cast<unsigned>(c.Sources.size()));
        m.B().CtxInteger(2, c.Operation);
        m.W().CloseTo(hc);
    }
    m.W().CloseTo(h);
    const uint32_t label[] = {1, 2, 17, 2, 5};
    m.W().OpenElement(ember::kGlowParameter, label, 5, false);
    m.W().OpenContents();
    m.B().CtxUtf8(2, "CAM 1");
    m.W().CloseTo(h);
    const uint32_t lock[] = {1, 3, 7};
    m.W().OpenElement(ember::kGlowParameter, lock, 3, true);
    m.W().OpenContents();
    m.B().CtxBoolean(2, true);
    m.W().CloseTo(h);
    const uint32_t salvo[] = {1, 4, 2};
    for (bool withId : {true, false})
        m.Invoke(salvo, 3, withId, 77);
    const Bytes msg = m.Done();  // the requests' texts point into it
    SGlowRequests* r = Read(msg);
    // Four connections, two values and two invocations. They keep the order of the message, which
    // is why the checks below can go by index.
    ASSERT_EQ(r->Count, 8u);
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const SGlowRequest& c = r->Item[i];
        EXPECT_EQ(c.Kind, SGlowRequest::kConnection);
        EXPECT_EQ(PathOf(c), "1.2.1");
        EXPECT_EQ(c.Target, conns[i].Target);
        EXPECT_EQ(c.SourceCount, conns[i].Sources.size());
        for (unsigned k = 0; k < c.SourceCount; ++k)
            EXPECT_EQ(c.Source[k], conns[i].Sources[k]);
        EXPECT_EQ(c.Operation, conns[i].Operation);
    }
    EXPECT_EQ(r->Item[4].Kind, SGlowRequest::kValue);
    EXPECT_EQ(PathOf(r->Item[4]), "1.2.17.2.5");
    EXPECT_EQ(std::string(r->Item[4].Value.Text, r->Item[4].Value.TextLen), "CAM 1");
    EXPECT_EQ(r->Item[5].Value.Type, ember::SGlowValue::kBoolean);
    EXPECT_TRUE(r->Item[5].Value.Boolean);
    EXPECT_EQ(PathOf(r->Item[5]), "1.3.7");
    EXPECT_EQ(r->Item[6].Command, ember::kGlowInvoke);
    EXPECT_EQ(PathOf(r->Item[6]), "1.4.2");
    EXPECT_TRUE(r->Item[6].HasInvocationId);
    EXPECT_EQ(r->Item[6].InvocationId, 77);
    // An invocation without an id must be marked as such, so that a missing id is not taken for an
    // id of some value.
    EXPECT_FALSE(r->Item[7].HasInvocationId);
}

TEST(GlowRequests, IndefiniteLengthsReadAsDefiniteOnes)
{
    // Root { RootElementCollection { [0] { Node { [0] 1 [2] { ElementCollection {
    //   [0] { Command { [0] 32 } } } } } } } }, every container indefinite
    const Bytes m = {0x60, 0x80, 0x6b, 0x80, 0xa0, 0x80, 0x63, 0x80, 0xa0, 0x03, 0x02, 0x01, 0x01,
                     0xa2, 0x80, 0x64, 0x80, 0xa0, 0x80, 0x62, 0x80, 0xa0, 0x03, 0x02, 0x01, 0x20,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Eight containers have the length byte 0x80, and the 16 zero bytes at the end are their eight
    // end markers. Malformed staying 0 shows that none of these was read as an element.
    SGlowRequests* r = Read(m);
    ASSERT_EQ(r->Count, 1u);
    EXPECT_EQ(PathOf(r->Item[0]), "1");
    EXPECT_EQ(r->Item[0].Element, ember::EGlowElement::kNode);
    EXPECT_EQ(r->Malformed, 0u);
}

// A message of three root elements with the middle one replaced.
Bytes ThreeWithMiddle(const Bytes& middle)
{
    // The first element gives the one request that is kept, and the last adds one to Malformed.
    // That count shows that reading went on past the middle element.
    const Bytes first = {0xa0, 0x07, 0x62, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x20};  // GetDirectory at root
    const Bytes last = {0xa0, 0x0f, 0x63, 0x0d, 0xa0, 0x03, 0x02, 0x01, 0x01, 0xa2, 0x06, 0x64, 0x04,
                        0xa0, 0x02, 0x62, 0x00};  // Node 1 { Command with no number }
    Bytes coll = first;
    coll.insert(coll.end(), middle.begin(), middle.end());
    coll.insert(coll.end(), last.begin(), last.end());
    // Lengths are written as single bytes, which BER allows up to 127. With a middle of 6 bytes
    // the collection is 9 + 6 + 17 = 32 bytes and the root 34, two more for the collection's tag
    // and length.
    Bytes m = {0x60, static_cast<uint8_t>(coll.size() + 2), 0x6b, static_cast<uint8_t>(coll.size())};
    m.insert(m.end(), coll.begin(), coll.end());
    return m;
}

TEST(GlowRequests, UnknownAndMalformedElementsAreSkippedAndTheRestKept)
{
    // Skipped counts well-formed elements the reader has no use for, Malformed the broken ones, so
    // a broken middle brings Malformed to 2. In the case of the overlong children, [2] claims 22
    // bytes where its node has 6 left; the entry around the node has a correct length, so the
    // reader still finds the next element.
    const struct {
        const char* Name;
        Bytes Middle;
        unsigned Count;      // requests kept
        unsigned Skipped;
        unsigned Malformed;  // the last element's command without a number always counts one
    } cases[] = {
        {"unknown application tag", {0xa0, 0x04, 0x7e, 0x02, 0x01, 0x00}, 1, 1, 1},
        {"a template", {0xa0, 0x07, 0x78, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x01}, 1, 1, 1},
        {"a universal element", {0xa0, 0x03, 0x02, 0x01, 0x05}, 1, 1, 1},
        {"an entry not tagged [0]", {0xa1, 0x07, 0x62, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x20}, 1, 0, 2},
        {"a node with no number", {0xa0, 0x02, 0x63, 0x00}, 1, 0, 2},
        {"a negative node number", {0xa0, 0x07, 0x63, 0x05, 0xa0, 0x03, 0x02, 0x01, 0xff}, 1, 0, 2},
        // a node whose children pass the node: the node goes, the next element is still read
        {"children longer than their node",
         {0xa0, 0x0f, 0x63, 0x0d, 0xa0, 0x03, 0x02, 0x01, 0x01, 0xa2, 0x16, 0x64, 0x04, 0xa0, 0x02, 0x62, 0x00}, 1, 0, 2},
        {"a parameter value of a type Glow lacks",
         {0xa0, 0x0e, 0x61, 0x0c, 0xa0, 0x03, 0x02, 0x01, 0x01, 0xa1, 0x05, 0x31, 0x03, 0xa2, 0x01, 0x00}, 1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SGlowRequests* r = Read(ThreeWithMiddle(c.Middle));
        EXPECT_EQ(r->Count, c.Count);
        EXPECT_EQ(r->Skipped, c.Skipped);
        EXPECT_EQ(r->Malformed, c.Malformed);
        ASSERT_GE(r->Count, 1u);
        EXPECT_EQ(r->Item[0].Command, ember::kGlowGetDirectory);
    }
}

// Here the bad length, 127 with no bytes left, belongs to the entry itself, so there is no telling
// where a next one would start. The request already read is kept, and the message as a whole is
// still accepted.
TEST(GlowRequests, AnElementPassingItsContainerDropsTheRestOfTheContainerOnly)
{
    // Root { REC { [0] { Command 32 }, [0] with a length past the collection } }
    const Bytes m = {0x60, 0x0d, 0x6b, 0x0b, 0xa0, 0x07, 0x62, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x20, 0xa0, 0x7f};
    SGlowRequests* r = Read(m);
    EXPECT_EQ(r->Count, 1u);
    EXPECT_EQ(r->Malformed, 1u);
}

TEST(GlowRequests, WhatIsNoRootIsRefused)
{
    SGlowRequests out;
    // In turn: an empty message, another application tag, a root that claims 5 bytes but has 1,
    // and a universal sequence.
    for (const Bytes& m : {Bytes{}, Bytes{0x61, 0x00}, Bytes{0x60, 0x05, 0x6b}, Bytes{0x30, 0x00}}) {
        EXPECT_FALSE(ember::GlowReadRequests(m.data(), m.size(), &out));
    }
    // A root holding something other than elements or an invocation result is still a root, so it
    // is accepted and simply yields no requests.
    const Bytes streams = {0x60, 0x02, 0x66, 0x00};
    EXPECT_TRUE(ember::GlowReadRequests(streams.data(), streams.size(), &out));
    EXPECT_EQ(out.Count, 0u);
}

TEST(GlowRequests, RequestsPastTheBoundAreCountedNotKept)
{
    CRequest m;
    // Each command is a root entry of its own. All of them have to fit in CRequest's buffer of
    // 4096 bytes, which matters if the bound is raised.
    for (unsigned i = 0; i < ember::kGlowMaxRequests + 5; ++i)
        m.Command(ember::kGlowGetDirectory);
    SGlowRequests* r = Read(m.Done());
    EXPECT_EQ(r->Count, ember::kGlowMaxRequests);
    EXPECT_EQ(r->Dropped, 5u);
}

TEST(GlowRequests, PathsDeeperThanTheBoundAreSkipped)
{
    CRequest m;
    // One arc more than a path can hold. The command at the bottom must vanish with its element
    // and not turn up under a shortened path, where it would address another element.
    std::vector<uint32_t> deep(ember::kGlowMaxPath + 1, 1);
    m.W().OpenElement(ember::kGlowNode, deep.data(), static_cast<unsigned>(deep.size()), false);
    m.InChildren([&] { m.Command(ember::kGlowGetDirectory); });
    SGlowRequests* r = Read(m.Done());
    EXPECT_EQ(r->Count, 0u);
    EXPECT_EQ(r->Skipped, 1u);
}

}  // namespace
