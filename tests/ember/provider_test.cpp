// The provider on a fake card: the tree a consumer expands, takes made
// anywhere reaching subscribers once, connects, parameter writes, salvos,
// reachability, and every bad request answered clearly with nothing sent
// to the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ember/provider.h"
#include "tests/ember/fake_card.h"
#include "tests/ember/glow_util.h"

namespace {

using ember::SCardEvent;
using ember_test::CRequest;
using ember_test::SFakeCard;
using Lines = std::vector<std::string>;

// Each consumer's bytes, read back through the framing and the dump.
struct SOutput : ember::IConsumerOutput {
    // Reader works in this object's own Frame and Message buffers, so a consumer must stay at one
    // address. The fixed Consumer array below gives it that; moving the struct into a growing
    // container would leave Reader pointing at the old buffers.
    struct SConsumer : ember::IS101Sink {
        uint8_t Frame[4096];
        uint8_t Message[128 * 1024];
        ember::CS101Reader Reader{Frame, sizeof Frame, Message, sizeof Message};
        Lines Got;
        unsigned MessagesSeen = 0;
        void OnS101Message(const uint8_t* glow, size_t len) override
        {
            ++MessagesSeen;
            // A fresh dump for this message alone, its lines appended to Got in arrival order.
            // Tests compare whole line lists, so an extra, missing or reordered message shows up.
            ember_test::CGlowDump d;
            EXPECT_TRUE(d.Read(glow, len));
            Got.insert(Got.end(), d.Lines.begin(), d.Lines.end());
        }
        void OnS101KeepAliveRequest() override {}
    };
    SConsumer Consumer[ember::kMaxConsumers];
    // Plays the network: the framed bytes go straight into that consumer's reader, before the
    // provider's call returns. Feed returns false on output past the reader's bounds, and that
    // fails the test.
    void SendToConsumer(unsigned c, const uint8_t* bytes, size_t len) override
    {
        ASSERT_LT(c, ember::kMaxConsumers);
        ASSERT_TRUE(Consumer[c].Reader.Feed(bytes, len, &Consumer[c]));
    }
    // What consumer c got since the last call.
    Lines Take(unsigned c)
    {
        // Swapping with an empty list hands over the lines and clears Got in one step. Many tests
        // call Take just to drop the setup's output before the part they check.
        Lines l;
        l.swap(Consumer[c].Got);
        return l;
    }
};

class ProviderTest : public ::testing::Test {
protected:
    SFakeCard Card;
    SOutput Out;
    // Declared after Card and Out because it is given pointers to both: members are destroyed in
    // reverse order, so the provider goes first.
    std::unique_ptr<ember::CEmberProvider> P = std::make_unique<ember::CEmberProvider>(&Card, &Out, "Test card", "system controller", "1.0");
    // The clock handed to OnMessage and OnCardEvent. It stands still unless a test changes it;
    // deadlines are reached by calling Tick with a later time, such as Now + kTakeAnswerMs.
    uint64_t Now = 1000;

    void SetUp() override
    {
        for (unsigned c = 0; c < 3; ++c)
            P->ConsumerConnected(c);
    }
    void TearDown() override
    {
        // Checked after each test, so a message the provider failed to encode is reported even
        // where the test expected no output.
        EXPECT_EQ(P->Counts().EncodeFailures, 0u);
    }

    void Send(unsigned c, const std::vector<uint8_t>& msg) { P->OnMessage(c, msg.data(), msg.size(), Now); }
    void Event(const SCardEvent& e) { P->OnCardEvent(e, Now); }

    void Reachable(bool on)
    {
        SCardEvent e;
        e.Kind = SCardEvent::kReachable;
        e.Reachable = on;
        Event(e);
    }
    void TableRead()
    {
        SCardEvent e;
        e.Kind = SCardEvent::kTableRead;
        Event(e);
    }
    // dest and source count from 1 as the card does, and source 0 means idle; the Glow side counts
    // from 0, so dest 5 source 7 shows as target=4 sources=[6]. levels is a bit mask, bit 0 being
    // matrix 1.2.1. update is true for a take and false for a route found while reading the table.
    void Route(unsigned dest, uint16_t levels, int source, bool update = true)
    {
        Event(ember_test::RouteEvent(dest, levels, source, update));
    }
    void LockReport(unsigned dest, bool locked)
    {
        SCardEvent e;
        e.Kind = SCardEvent::kLock;
        e.Dest = dest;
        e.Locked = locked;
        Event(e);
    }
    void Name(char kind, unsigned item, const char* text)
    {
        SCardEvent e;
        e.Kind = SCardEvent::kName;
        e.NameKind = kind;
        e.Item = item;
        snprintf(e.Name, sizeof e.Name, "%s", text);
        Event(e);
    }
    void Answer(ember::ECardResult r)
    {
        SCardEvent e;
        e.Kind = SCardEvent::kAnswer;
        // Ties the answer to the command the fake card was given last, so a test must have caused
        // one before it calls Answer.
        e.Ticket = Card.LastTicket;
        e.Result = r;
        Event(e);
    }
    // Brings the provider to its normal state: reachable first, then the end of the table read.
    // Destinations stay without a route until a test sends one.
    void Online()
    {
        Reachable(true);
        TableRead();
    }

    std::vector<uint8_t> GetDirectory(std::vector<uint32_t> path, bool qualified)
    {
        // The element type has to match the path: 1.2.1 to 1.2.16 are matrices, while 1.2.17, the
        // labels node, and the longer paths below it are nodes.
        const bool matrix = path.size() == 3 && path[1] == 2 && path[2] <= 16;
        return ember_test::GetDirectoryRequest(path, matrix ? ember::kGlowMatrix : ember::kGlowNode, qualified);
    }
    std::vector<uint8_t> Connect(uint32_t matrix, int64_t target, std::vector<uint32_t> sources, int64_t op = 1,
                                 bool qualified = true)
    {
        return ember_test::ConnectRequest(matrix, target, sources, op, qualified);
    }
    // put writes the parameter's contents itself, so a test can send a value of the wrong type as
    // easily as a right one. The path is sent in qualified form.
    template <typename F>
    std::vector<uint8_t> SetValue(std::vector<uint32_t> path, F put)
    {
        CRequest m;
        m.W().OpenElement(ember::kGlowParameter, path.data(), static_cast<unsigned>(path.size()), true);
        m.W().OpenContents();
        put(m.B());
        return m.Done();
    }
    std::vector<uint8_t> Invoke(unsigned salvo, bool withId)
    {
        CRequest m;
        const uint32_t path[] = {1, 4, salvo};
        m.Invoke(path, 3, withId, 9);
        return m.Done();
    }
};

// Lines before an element's children: the element alone when qualified,
// else every node above it too.
size_t Depth(bool qualified, size_t pathLength)
{
    // For {1, 2, 17, 2} that is 1 line or 4, so the first child sits at index 1 or 4 and the same
    // check serves both request forms.
    return qualified ? 1 : pathLength;
}

bool Has(const Lines& lines, const std::string& prefix)
{
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // test; whatever follows the prefix is left unchecked.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST_F(ProviderTest, TheTreeAsAConsumerExpandsIt)
{
    Online();
    Name('L', 1, "VIDEO");
    Name('S', 2, "CAM 2");
    Send(0, GetDirectory({}, false));
    EXPECT_EQ(Out.Take(0), Lines{"node 1 identifier=\"card\" description=\"Test card\" isOnline=true"});
    // Both request forms must give the same children. Only the lines for the elements above them
    // differ, which Depth accounts for; for path {1} the two forms give the same lines.
    for (bool qualified : {false, true}) {
        SCOPED_TRACE(qualified);
        Send(0, GetDirectory({1}, qualified));
        EXPECT_EQ(Out.Take(0), (Lines{"node 1",
                                      "node 1.1 identifier=\"identity\" description=\"Identity\" isOnline=true",
                                      "node 1.2 identifier=\"router\" description=\"Router\" isOnline=true",
                                      "node 1.3 identifier=\"locks\" description=\"Destination locks\" isOnline=true",
                                      "node 1.4 identifier=\"salvos\" description=\"Salvos\" isOnline=true"}));
        Send(0, GetDirectory({1, 1}, qualified));
        const Lines identity = Out.Take(0);
        EXPECT_TRUE(Has(identity, "parameter 1.1.1 value=\"system controller\" identifier=\"product\" description=\"Product\" access=1 type=3"));
        EXPECT_TRUE(Has(identity, "parameter 1.1.3 value=true identifier=\"reachable\" description=\"Card answers\" access=1 type=4"));
        Send(0, GetDirectory({1, 2}, qualified));
        const Lines router = Out.Take(0);
        // One matrix for each of the 16 levels, then the labels node: 18 lines when qualified, 19
        // when not.
        ASSERT_EQ(router.size(), Depth(qualified, 2) + 16 + 1);
        EXPECT_EQ(router[Depth(qualified, 2)],
                  "matrix 1.2.1 identifier=\"level1\" description=\"VIDEO\" type=0 addressingMode=0 targetCount=64 "
                  "sourceCount=64 labels={label basePath=[1.2.17] description=\"names\";}");
        EXPECT_TRUE(Has(router, "matrix 1.2.2 identifier=\"level2\" description=\"A\""));  // no name: its letter
        EXPECT_EQ(router.back(), "node 1.2.17 identifier=\"labels\" description=\"Names\" isOnline=true");
        Send(0, GetDirectory({1, 2, 17, 2}, qualified));
        const Lines sources = Out.Take(0);
        ASSERT_EQ(sources.size(), Depth(qualified, 4) + 64);
        // Path numbers and identifiers count from 0, descriptions from 1: the card's source 2 is
        // child 1, "source1", "Source 2".
        EXPECT_EQ(sources[Depth(qualified, 4) + 1], "parameter 1.2.17.2.1 value=\"CAM 2\" identifier=\"source1\" description=\"Source 2\" access=3 type=3");
        Send(0, GetDirectory({1, 4}, qualified));
        const Lines salvos = Out.Take(0);
        // Salvos, unlike sources and targets, are numbered from 1 in the path, so the last of the
        // 250 is 1.4.250.
        ASSERT_EQ(salvos.size(), Depth(qualified, 2) + 250);
        EXPECT_EQ(salvos.back(), "function 1.4.250 identifier=\"salvo250\" description=\"Salvo 250\" result={item type=4 name=\"accepted\";}");
        Send(0, GetDirectory({1, 3}, qualified));
        EXPECT_EQ(Out.Take(0).size(), Depth(qualified, 2) + 64);
    }
    Send(0, GetDirectory({1, 9}, false));  // not in the tree: no answer
    EXPECT_TRUE(Out.Take(0).empty());
    EXPECT_EQ(P->Counts().Unanswered, 1u);
}

TEST_F(ProviderTest, AMatrixListsEveryTargetAndSubscribes)
{
    Reachable(true);
    Route(1, 0x0001, 2, false);  // as read: destination 1 on V from source 2
    Route(3, 0x0003, 0, false);  // idle on V and A
    TableRead();
    // Listing a matrix is what subscribes a consumer; being connected is not enough. Subscribed
    // takes the matrix counted from 0, so 1.2.1 is 0.
    EXPECT_FALSE(P->Subscribed(0, 0));
    Send(0, GetDirectory({1, 2, 1}, true));
    const Lines m = Out.Take(0);
    // One line for the matrix and one for each of the 64 targets. A target with no reported route
    // and an idle one are both listed, with empty sources, so a consumer cannot tell them apart.
    ASSERT_EQ(m.size(), 1u + 64);
    EXPECT_EQ(m[1], "connection 1.2.1 target=0 sources=[1] operation=0 disposition=0");
    EXPECT_EQ(m[2], "connection 1.2.1 target=1 sources=[] operation=0 disposition=0");  // never reported
    EXPECT_EQ(m[3], "connection 1.2.1 target=2 sources=[] operation=0 disposition=0");  // idle
    EXPECT_TRUE(P->Subscribed(0, 0));
    EXPECT_FALSE(P->Subscribed(0, 1));
}

TEST_F(ProviderTest, ATakeMadeAnywhereReachesEverySubscriberOnceInOrder)
{
    Online();
    Send(0, GetDirectory({1, 2, 1}, true));
    Send(1, GetDirectory({1, 2, 2}, false));
    Out.Take(0);
    Out.Take(1);
    Route(5, 0x0001, 7);
    Route(6, 0x0003, 8);  // V and A at once
    Route(5, 0x0001, 7);  // the same take again is a take again
    // Disposition 1 marks a change. The two-level take is split by matrix, so each subscriber gets
    // its own level once.
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.1", "connection 1.2.1 target=4 sources=[6] operation=0 disposition=1",
                                  "matrix 1.2.1", "connection 1.2.1 target=5 sources=[7] operation=0 disposition=1",
                                  "matrix 1.2.1", "connection 1.2.1 target=4 sources=[6] operation=0 disposition=1"}));
    // Consumer 1 listed its matrix in unqualified form, yet the later update comes with a
    // qualified path.
    EXPECT_EQ(Out.Take(1), (Lines{"matrix 1.2.2", "connection 1.2.2 target=5 sources=[7] operation=0 disposition=1"}));
    EXPECT_TRUE(Out.Take(2).empty());  // never asked
}

TEST_F(ProviderTest, AConnectIsATakeAnsweredPendingThenModified)
{
    Online();
    Send(0, GetDirectory({1, 2, 3}, true));
    Out.Take(0);
    Send(0, Connect(3, 9, {4}));
    // Matrix 3, target 9, source 4 become level index 2, destination 10, source 5 in the card's
    // terms.
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"take 2 10 5"});
    // Disposition 2 is pending: the source asked for is shown before the card has confirmed it.
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.3", "connection 1.2.3 target=9 sources=[4] operation=0 disposition=2"}));
    Route(10, 0x0004, 5);
    // Consumer 0 is both subscriber and requester here, and still gets the change once.
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.3", "connection 1.2.3 target=9 sources=[4] operation=0 disposition=1"}));

    // A consumer that never listed the matrix still hears its own take's outcome.
    Send(1, Connect(3, 9, {6}, 0, false));
    // An unqualified request is answered with nodes 1 and 1.2 and the matrix first, so the
    // connection is at index 3. The delayed outcome below keeps that form. Operation 0 is accepted
    // as a take just like operation 1.
    EXPECT_EQ(Out.Take(1).at(3), "connection 1.2.3 target=9 sources=[6] operation=0 disposition=2");
    Route(10, 0x0004, 7);
    EXPECT_EQ(Out.Take(1), (Lines{"node 1", "node 1.2", "matrix 1.2.3",
                                  "connection 1.2.3 target=9 sources=[6] operation=0 disposition=1"}));
    // Two lines, the matrix and its connection: consumer 0 hears the other consumer's take as a
    // subscriber.
    EXPECT_EQ(Out.Take(0).size(), 2u);
    EXPECT_EQ(P->Counts().PendingInUse, 0u);
}

TEST_F(ProviderTest, ATakeTheCardLeavesUnansweredIsAnsweredWithTheRouteAfterASecond)
{
    // The second start lies 10 ms below the 32-bit limit, so the deadline falls past it; time kept
    // in 32 bits would wrap and the due time would be wrong. Both rounds use one provider, hence
    // two timeouts at the end.
    for (uint64_t start : {uint64_t(1000), uint64_t(0xFFFFFFFFull - 10)}) {
        SCOPED_TRACE(start);
        Now = start;
        Online();
        Route(2, 0x0001, 3);
        Send(2, Connect(1, 1, {9}));
        Out.Take(2);
        uint64_t due = 0;
        ASSERT_TRUE(P->NextDue(&due));
        EXPECT_EQ(due, start + ember::kTakeAnswerMs);
        // One millisecond early gives nothing and the due time itself gives the answer: the
        // deadline is inclusive.
        P->Tick(due - 1);
        EXPECT_TRUE(Out.Take(2).empty());
        P->Tick(due);
        // With no confirmation the route last reported stands: source 3, shown as 2, with
        // disposition 0, and not the 9 that was asked for.
        EXPECT_EQ(Out.Take(2), (Lines{"matrix 1.2.1", "connection 1.2.1 target=1 sources=[2] operation=0 disposition=0"}));
        EXPECT_FALSE(P->NextDue(&due));
    }
    EXPECT_EQ(P->Counts().TakesTimedOut, 2u);
}

TEST_F(ProviderTest, ATakeTheCardRefusesIsAnsweredWithTheRouteAtOnce)
{
    Online();
    Route(2, 0x0001, 3);
    // Either answer closes the take without a Tick and sends the route last reported, because no
    // new route came from the card.
    for (ember::ECardResult r : {ember::ECardResult::kRefused, ember::ECardResult::kNotReachable}) {
        Send(2, Connect(1, 1, {9}));
        Out.Take(2);
        Answer(r);
        EXPECT_EQ(Out.Take(2), (Lines{"matrix 1.2.1", "connection 1.2.1 target=1 sources=[2] operation=0 disposition=0"}));
    }
    // done: the route report answers it, once
    Send(2, Connect(1, 1, {9}));
    Out.Take(2);
    Answer(ember::ECardResult::kDone);
    EXPECT_TRUE(Out.Take(2).empty());
    Route(2, 0x0001, 10);
    EXPECT_EQ(Out.Take(2), (Lines{"matrix 1.2.1", "connection 1.2.1 target=1 sources=[9] operation=0 disposition=1"}));
    EXPECT_EQ(P->Counts().PendingInUse, 0u);
}

TEST_F(ProviderTest, ALockedDestinationIsAnsweredLockedAndNothingReachesTheCard)
{
    Online();
    Route(4, 0x0001, 2);
    LockReport(4, true);
    Send(0, Connect(1, 3, {7}));
    // Disposition 3 means locked; the connection still carries the present source and not the 7
    // asked for.
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.1", "connection 1.2.1 target=3 sources=[1] operation=0 disposition=3"}));
    EXPECT_TRUE(Card.Calls.empty());
    LockReport(4, false);
    Send(0, Connect(1, 3, {7}));
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"take 0 4 8"});
}

TEST_F(ProviderTest, BadConnectsAreAnsweredOrSkippedAndNeverReachTheCard)
{
    Online();
    // Destination 1 gets source 5 on all 16 levels, so an answered case has a definite route to
    // show: target=0 sources=[4].
    Route(1, 0xFFFF, 5);
    // What decides is whether the target exists. With no such matrix or target there is no route
    // to tell, so the connect is skipped; with a real target but unusable sources or operation,
    // the consumer gets the present route.
    const struct {
        const char* Name;
        uint32_t Matrix;
        int64_t Target;
        std::vector<uint32_t> Sources;
        int64_t Operation;
        bool Answered;  // with the target's route as it is
    } cases[] = {
        {"target 64", 1, 64, {1}, 1, false},
        {"a negative target", 1, -1, {1}, 1, false},
        {"matrix 17, not a level", 17, 0, {1}, 1, false},
        {"matrix 0", 0, 0, {1}, 1, false},
        {"source 64", 1, 0, {64}, 1, true},
        {"two sources", 1, 0, {1, 2}, 1, true},
        {"no source", 1, 0, {}, 0, true},
        {"disconnect", 1, 0, {4}, 2, true},
        {"an unknown operation", 1, 0, {1}, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Send(0, Connect(c.Matrix, c.Target, c.Sources, c.Operation));
        const Lines got = Out.Take(0);
        const Lines expected = c.Answered ? Lines{"matrix 1.2.1", "connection 1.2.1 target=0 sources=[4] operation=0 disposition=0"} : Lines{};
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(Card.Calls.empty());
    // a well-formed connect still goes through afterwards
    Send(0, Connect(1, 0, {1}));
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"take 0 1 2"});
}

TEST_F(ProviderTest, WhileTheCardIsNotReachableConnectsAreAnsweredWithTheRoute)
{
    Online();
    Route(1, 0x0001, 3);
    // Listing node 1.1 makes consumer 1 a watcher of its parameters, so the change of 1.1.3
    // reaches it without a new request.
    Send(1, GetDirectory({1, 1}, false));
    Send(0, GetDirectory({1, 2, 1}, true));
    Out.Take(0);
    Out.Take(1);
    Reachable(false);
    EXPECT_EQ(Out.Take(1), (Lines{"parameter 1.1.3 value=false"}));
    // Answered at once from the stored route, which outlives the loss of the card.
    Send(0, Connect(1, 0, {5}));
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.1", "connection 1.2.1 target=0 sources=[2] operation=0 disposition=0"}));
    EXPECT_TRUE(Card.Calls.empty());
    // reconnected: the table as read goes to every subscriber whole, once
    Reachable(true);
    EXPECT_EQ(Out.Take(1), (Lines{"parameter 1.1.3 value=true"}));
    Route(1, 0x0001, 4, false);  // an answer of the re-read, not a take
    EXPECT_TRUE(Out.Take(0).empty());
    Route(2, 0x0001, 9);  // a take made while the table is read is told at once
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.1", "connection 1.2.1 target=1 sources=[8] operation=0 disposition=1"}));
    TableRead();
    const Lines table = Out.Take(0);
    ASSERT_EQ(table.size(), 1u + 64);
    // The re-read route held back above appears here. The whole table uses disposition 0, also for
    // target 1, whose take was already sent as a change.
    EXPECT_EQ(table[1], "connection 1.2.1 target=0 sources=[3] operation=0 disposition=0");
    EXPECT_EQ(table[2], "connection 1.2.1 target=1 sources=[8] operation=0 disposition=0");
    EXPECT_TRUE(Out.Take(2).empty());
}

TEST_F(ProviderTest, RenamesGoToTheCardAndAreAnsweredWithItsName)
{
    Online();
    Name('S', 6, "OLD");
    Send(1, GetDirectory({1, 2, 17, 2}, true));
    Out.Take(1);
    // The returned lambda keeps the pointer, not a copy, so s must outlive it; the string literals
    // used here do. Context tag 2 is the parameter's value field.
    auto text = [](const char* s) { return [s](ember::CBerWriter& b) { b.CtxUtf8(2, s); }; };
    Send(0, SetValue({1, 2, 17, 2, 5}, text("CAM 1")));
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"rename S 6 CAM 1"});
    EXPECT_TRUE(Out.Take(0).empty());  // answered once the card has
    // The card's name report comes first, then its done answer; the two together give the
    // requester one line, not two, with the name the card now holds.
    Name('S', 6, "CAM 1");
    Answer(ember::ECardResult::kDone);
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.2.17.2.5 value=\"CAM 1\""}));
    EXPECT_EQ(Out.Take(1), (Lines{"parameter 1.2.17.2.5 value=\"CAM 1\""}));  // a watcher of the node
    Name('S', 6, "CAM 1");  // the periodic re-read: nothing new, nothing sent
    EXPECT_TRUE(Out.Take(1).empty());

    Card.Calls.clear();
    // These are turned down before the card is asked, and the writer gets the name in force. The
    // bad-character texts are short, so length cannot be the reason: "caf" plus a two-byte UTF-8
    // letter is 5 bytes.
    const struct {
        const char* Name;
        std::function<void(ember::CBerWriter&)> Put;
    } refused[] = {
        {"empty", text("")},
        {"eleven characters", text("ABCDEFGHIJK")},
        {"a carriage return", text("A\rB")},
        {"not printable", text("caf\xc3\xa9")},
        {"not a string", [](ember::CBerWriter& b) { b.CtxInteger(2, 5); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        Send(0, SetValue({1, 2, 17, 2, 5}, c.Put));
        EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.2.17.2.5 value=\"CAM 1\""}));
    }
    EXPECT_TRUE(Card.Calls.empty());

    // refused by the card, or no answer at all: the name as it is
    Send(0, SetValue({1, 2, 17, 1, 0}, text("MON")));
    Answer(ember::ECardResult::kRefused);
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.2.17.1.0 value=\"\""}));
    Send(0, SetValue({1, 2, 17, 1, 0}, text("MON")));
    // Parameter writes have their own time limit, kCardAnswerMs; when it runs out the answer is
    // the same as for a refusal.
    P->Tick(Now + ember::kCardAnswerMs);
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.2.17.1.0 value=\"\""}));
}

TEST_F(ProviderTest, LockWritesAreAnsweredWithTheCardsLockReport)
{
    Online();
    auto boolean = [](bool v) { return [v](ember::CBerWriter& b) { b.CtxBoolean(2, v); }; };
    Send(0, SetValue({1, 3, 4}, boolean(true)));
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"lock 5 on"});
    // Done alone does not answer a lock write; the value sent back comes with the lock report that
    // follows.
    Answer(ember::ECardResult::kDone);
    EXPECT_TRUE(Out.Take(0).empty());
    LockReport(5, true);
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.3.4 value=true"}));
    // A string for a boolean, and below it a write to a read-only parameter, both get the present
    // value back. The call count at the end shows that neither reached the card.
    Send(0, SetValue({1, 3, 4}, [](ember::CBerWriter& b) { b.CtxUtf8(2, "yes"); }));
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.3.4 value=true"}));
    Send(0, SetValue({1, 1, 3}, boolean(false)));  // read-only
    EXPECT_EQ(Out.Take(0), (Lines{"parameter 1.1.3 value=true"}));
    EXPECT_EQ(Card.Calls.size(), 1u);
}

TEST_F(ProviderTest, SalvosAreInvokedAndAnsweredOnlyWithAnId)
{
    Online();
    const struct {
        const char* Name;
        ember::ECardResult Result;
        bool Accepted;
    } cases[] = {
        {"accepted", ember::ECardResult::kDone, true},
        {"refused (an empty salvo)", ember::ECardResult::kRefused, false},
        {"no answer", ember::ECardResult::kNoAnswer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Card.Calls.clear();
        Send(0, Invoke(2, true));
        // The salvo number passes unchanged, without the shift by one that destinations and
        // sources get.
        EXPECT_EQ(Card.Calls, std::vector<std::string>{"salvo 2"});
        EXPECT_TRUE(Out.Take(0).empty());
        Answer(c.Result);
        // success=true in each case, even a refused one: whether the card accepted the salvo is
        // told by the boolean in the result.
        EXPECT_EQ(Out.Take(0), Lines{std::string("invocationResult id=9 success=true result={") +
                                     (c.Accepted ? "true" : "false") + ";}"});
    }
    Card.Calls.clear();
    Send(0, Invoke(3, false));
    EXPECT_EQ(Card.Calls, std::vector<std::string>{"salvo 3"});
    Answer(ember::ECardResult::kDone);
    EXPECT_TRUE(Out.Take(0).empty());
    Reachable(false);
    // No Answer call follows: with the card not reachable, the false result comes at once.
    Send(0, Invoke(3, true));
    EXPECT_EQ(Out.Take(0), Lines{"invocationResult id=9 success=true result={false;}"});
    Send(0, Invoke(251, true));  // no such salvo
    EXPECT_TRUE(Out.Take(0).empty());
}

TEST_F(ProviderTest, AConsumerThatLeftHearsNothingAndItsPlaceStartsClean)
{
    Online();
    Send(0, GetDirectory({1, 2, 1}, true));
    // Leaves an open take behind besides the subscription, the two things that could still send to
    // this consumer. The route report and the late Tick below are what would set them off.
    Send(0, Connect(1, 0, {1}));
    Out.Take(0);
    P->ConsumerGone(0);
    Route(1, 0x0001, 2);
    P->Tick(Now + 5000);
    EXPECT_TRUE(Out.Take(0).empty());
    EXPECT_EQ(P->Counts().PendingInUse, 0u);
    P->ConsumerConnected(0);
    EXPECT_FALSE(P->Subscribed(0, 0));
}

TEST_F(ProviderTest, AFullPendingPoolAnswersAtOnceAndCountsTheMiss)
{
    Online();
    // Spreads the connects over matrices and targets: i = 17 is matrix 2, target 17. Pairs would
    // repeat from i = 64, and each connect takes an entry of its own.
    for (unsigned i = 0; i < ember::kMaxPending; ++i)
        Send(1, Connect(1 + i % 16, i % 64, {1}));
    Out.Take(1);
    EXPECT_EQ(P->Counts().PendingInUse, ember::kMaxPending);
    // The pool is shared: consumer 1 filled it, and consumer 0 is the one that misses. Its connect
    // is answered with the known route, empty here because none was reported, rather than left
    // pending.
    Send(0, Connect(1, 0, {1}));
    EXPECT_EQ(Out.Take(0), (Lines{"matrix 1.2.1", "connection 1.2.1 target=0 sources=[] operation=0 disposition=0"}));
    EXPECT_EQ(P->Counts().PendingMisses, 1u);
    // The connects were sent at the same Now, so one Tick at their deadline frees the whole pool,
    // while the high-water mark keeps its peak.
    P->Tick(Now + ember::kTakeAnswerMs);
    EXPECT_EQ(P->Counts().PendingInUse, 0u);
    EXPECT_EQ(P->Counts().PendingHighWater, ember::kMaxPending);
}

}  // namespace
