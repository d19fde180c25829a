// emberd against the real switchctl on the sample card, through real
// sockets: its command line, bad input on a live connection, many
// consumers with a deaf one among them, and a session that Debian's tshark
// dissects. Each test is a network namespace of its own.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ember/ember_card.h"
#include "tests/ember/segments.h"

namespace {

using ember_test::CConsumer;
using ember_test::SEmberCard;
using Bytes = std::vector<uint8_t>;

// The line that a GetDirectory on the root yields. Its description is the --name that StartEmberd
// passes, so the two have to change together. Tests below also use it as a marker: they ask for
// the root after other input and wait for this line before going on.
const std::string kRootAnswer = "node 1 identifier=\"card\" description=\"Test card\"";

// Runs emberd by itself and compares exit code and output. A command line that cannot be used
// gives 2 and the usage text; port 99999 is such a case, being past 65535. A host name after
// --listen gives 1 with a message of its own, and --help gives 0.
TEST(Emberd, CommandLine)
{
    const struct {
        std::vector<std::string> Args;
        int Code;
        const char* Says;
    } cases[] = {
        {{"--help"}, 0, "usage: emberd [--card HOST:PORT] [--listen ADDR:PORT] [--name TEXT]"},
        {{"--card"}, 2, "usage: emberd"},
        {{"--card", "nowhere"}, 2, "usage: emberd"},
        {{"--listen", "127.0.0.1:99999"}, 2, "usage: emberd"},
        {{"--name", ""}, 2, "usage: emberd"},
        {{"--colour"}, 2, "usage: emberd"},
        {{"--listen", "card.example:9000"}, 1, "emberd: --listen wants an IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        std::string out;
        // No case expects -1, so an exit code that was never filled in cannot pass for the 0 of
        // --help.
        int code = -1;
        ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("emberd"), c.Args, "", ember_test::kWaitMs, &out, &code));
        EXPECT_EQ(code, c.Code);
        EXPECT_NE(out.find(c.Says), std::string::npos) << out;
    }
}

// Fixture with the card, emberd and a second controller on the card's own protocol. That second
// connection both makes takes from outside emberd and shows which of emberd's requests the card
// carried out.
class EmberdCard : public ::testing::Test {
protected:
    SEmberCard Card;
    sc_test::TcpClient Zelnor;  // on 2500, as an automation system beside

    void SetUp() override
    {
        // The card goes up first because emberd connects to it and Zelnor talks to it directly. A
        // fatal failure here keeps the test body from running.
        ASSERT_TRUE(Card.StartCard()) << Card.card.Output();
        ASSERT_TRUE(Card.StartEmberd()) << Card.emberd.Output();
        ASSERT_TRUE(Zelnor.ConnectWithin("127.0.0.1", 2500, ember_test::kWaitMs));
    }
    void TearDown() override
    {
        // Runs after each test whose body ran, failed or not; EXPECT rather than ASSERT, so both
        // programs' outputs are examined even if the first one is bad.
        EXPECT_TRUE(web_test::Clean(Card.emberd.Output())) << Card.emberd.Output();
        EXPECT_TRUE(web_test::Clean(Card.card.Output()));
    }

    // Connected, with matrix 1 listed once the card's table has been read.
    void Subscribe(CConsumer& c)
    {
        ASSERT_TRUE(c.Connect());
        ASSERT_TRUE(sc_test::Eventually(
            [&] {
                // The question is repeated, not just the wait: an answer given before the card's
                // table was read does not hold value=true, so each round asks afresh and allows
                // 200 ms.
                c.Send(ember_test::GetDirectory({1, 1, 3}, ember::kGlowParameter));
                return c.WaitFor("parameter 1.1.3 value=true", 200);
            },
            ember_test::kWaitMs));
        ASSERT_TRUE(c.Send(ember_test::GetDirectory({1, 2, 1}, ember::kGlowMatrix)));
        // Matrix 1 has 64 targets, numbered 0 to 63, so waiting for target 63 gets the whole
        // listing out of the way before the test makes its own changes.
        ASSERT_TRUE(c.WaitFor("connection 1.2.1 target=63 "));
    }
};

Bytes Framed(const Bytes& glow)
{
    // The bound gives room for the worst case of framing and escaping; the second resize then cuts
    // the buffer to the bytes really written.
    Bytes wire(ember::S101MessageBound(glow.size()));
    wire.resize(ember::S101WriteMessage(glow.data(), glow.size(), wire.data(), wire.size()));
    return wire;
}

TEST_F(EmberdCard, BadInputIsDroppedOrAnsweredAndLeavesTheConnectionAndTheCardUnharmed)
{
    CConsumer c;
    Subscribe(c);
    // The card's protocol counts from 1 and Glow from 0: destination 001 and source 003 become
    // target 0 and source 2. This known state is what the refused connects below are answered
    // with.
    Zelnor.Send(".SV001,003\r");
    ASSERT_TRUE(Zelnor.WaitFor(".UV001,003\r", ember_test::kWaitMs));
    ASSERT_TRUE(c.WaitFor("connection 1.2.1 target=0 sources=[2] operation=0 disposition=1"));

    const Bytes root = ember_test::GetDirectory({});
    Bytes badCrc = Framed(root);
    // The third byte from the end lies in the CRC part, ahead of the 0xFF that ends the frame. One
    // flipped bit leaves the framing whole but makes the check fail.
    badCrc[badCrc.size() - 3] ^= 0x01;
    Bytes cut = Framed(root);
    // Half a frame has no end byte, so the receiver is still inside it when the next frame's start
    // byte comes. It has to begin anew there, or the root question that follows would be lost too.
    cut.resize(cut.size() / 2);
    // 0xFE starts a frame, 0xFF ends it and 0xFD is the escape byte, so here no escape is ever
    // followed by a byte to restore.
    Bytes escapes = {0xFE};
    escapes.insert(escapes.end(), 40, 0xFD);
    escapes.push_back(0xFF);
    // Root { RootElementCollection { [0] with a length past the collection } }
    const Bytes pastContainer = Framed({0x60, 0x04, 0x6b, 0x02, 0xa0, 0x30});
    // an element of an unknown application tag before a GetDirectory on the root
    const Bytes unknownTag = Framed({0x60, 0x0f, 0x6b, 0x0d, 0xa0, 0x02, 0x7e, 0x00, 0xa0, 0x07,
                                     0x62, 0x05, 0xa0, 0x03, 0x02, 0x01, 0x20});
    // Disposition 0 is a plain tally: target 0 still has source 2. A refused operation on an
    // existing target gets this state back, while a target or matrix that does not exist has no
    // state to report and gets no connection line.
    const std::string tally = "connection 1.2.1 target=0 sources=[2] operation=0 disposition=0";
    const struct {
        const char* Name;
        Bytes Wire;
        std::string Answer;  // empty: nothing but the root's answer that follows
    } cases[] = {
        {"a bad CRC", badCrc, ""},
        {"a cut frame", cut, ""},
        {"a frame of only escape bytes", escapes, ""},
        {"an element passing its container", pastContainer, ""},
        {"an unknown tag, skipped", unknownTag, kRootAnswer},
        {"a connect to target 64", Framed(ember_test::Connect(1, 64, {1})), ""},
        {"a connect to source 64", Framed(ember_test::Connect(1, 0, {64})), tally},
        {"a connect to a negative target", Framed(ember_test::Connect(1, -1, {1})), ""},
        {"a connect with two sources", Framed(ember_test::Connect(1, 0, {1, 2})), tally},
        {"a connect on matrix 17", Framed(ember_test::Connect(17, 0, {1})), ""},
        {"a disconnect", Framed(ember_test::Connect(1, 0, {2}, ember::kGlowDisconnect)), tally},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        ASSERT_TRUE(c.SendRaw(k.Wire));
        if (!k.Answer.empty()) {
            EXPECT_TRUE(c.WaitFor(k.Answer));
        }
        // Sent after each case on the same connection. For the unknown tag the root's answer is
        // therefore awaited twice, once for the GetDirectory inside the crafted frame and once for
        // this one.
        ASSERT_TRUE(c.Send(root));  // the connection still answers
        ASSERT_TRUE(c.WaitFor(kRootAnswer));
    }
    // none of it reached the card; a good connect still does
    EXPECT_TRUE(Zelnor.QuietFor(300));
    // The connect is answered in two steps. Disposition 2 (pending) comes first, then the card
    // reports the take to Zelnor as destination 001, source 005, and that report brings
    // disposition 1 (modified) to the consumer.
    ASSERT_TRUE(c.Send(ember_test::Connect(1, 0, {4})));
    EXPECT_TRUE(c.WaitFor("connection 1.2.1 target=0 sources=[4] operation=0 disposition=2"));
    EXPECT_TRUE(Zelnor.WaitFor(".UV001,005\r", ember_test::kWaitMs));
    EXPECT_TRUE(c.WaitFor("connection 1.2.1 target=0 sources=[4] operation=0 disposition=1"));
}

// Two consumers are connected, and only the one that sends too much may lose its connection; the
// other must go on getting both updates and answers.
TEST_F(EmberdCard, AMessagePastTheBoundClosesThatConnectionOnly)
{
    CConsumer other;
    Subscribe(other);
    CConsumer big;
    ASSERT_TRUE(big.Connect());
    // 70 KB of one message in first, middle... packets: past the 64 KiB bound
    Bytes glow(70 * 1024, 0x11);
    // 70 * 1024 is 71680 bytes against a bound of 65536. The filler is no Glow root either, so the
    // test also looks for the logged reason, to be sure that the size ended the connection.
    ASSERT_TRUE(big.Send(glow));
    EXPECT_TRUE(big.WaitClosed(ember_test::kWaitMs));
    EXPECT_TRUE(Card.emberd.WaitFor("let go: a message past 65536 bytes", ember_test::kWaitMs));
    // Destination 002 and source 004 arrive as target 1 and source 3. The update shows that the
    // other consumer is still subscribed, the root question that it is still served.
    Zelnor.Send(".SV002,004\r");
    EXPECT_TRUE(other.WaitFor("connection 1.2.1 target=1 sources=[3] operation=0 disposition=1"));
    ASSERT_TRUE(other.Send(ember_test::GetDirectory({})));
    EXPECT_TRUE(other.WaitFor(kRootAnswer));
}

TEST_F(EmberdCard, KeepAliveIsAnswered)
{
    CConsumer c;
    ASSERT_TRUE(c.Connect());
    uint8_t buf[16];
    const size_t n = ember::S101WriteKeepAlive(ember::kS101CommandKeepAliveRequest, buf, sizeof buf);
    ASSERT_TRUE(c.SendRaw(Bytes(buf, buf + n)));
    ASSERT_TRUE(c.Send(ember_test::GetDirectory({})));
    // The response travels on the same stream ahead of the root's answer, so once that line is
    // here the count is final and can be compared at once, without a delay.
    ASSERT_TRUE(c.WaitFor(kRootAnswer));
    EXPECT_EQ(c.KeepAliveResponses(), 1u);
}

// Sixteen consumers hear every take; a seventeenth that stops reading is let
// go by the send bound and holds nobody up.
TEST_F(EmberdCard, SixteenConsumersKeepTheirUpdatesWhileADeafOneIsDropped)
{
    // These take the numbers 0 to 15 in emberd's log, which makes the deaf one, connected after
    // them, consumer 16. Connecting in another order would break the log line awaited below.
    std::vector<std::unique_ptr<CConsumer>> consumers;
    for (int i = 0; i < 16; ++i) {
        consumers.emplace_back(new CConsumer);
        Subscribe(*consumers.back());
    }
    CConsumer deaf;
    ASSERT_TRUE(deaf.Connect(ember_test::kEmberPort, ember_test::kWaitMs, 4096));
    // every salvo's description (18 KB), asked again and again, and never a byte read
    const Bytes salvos = ember_test::GetDirectory({1, 4});
    // At 18 KB an answer, 150 questions call for about 2.7 MB that is never read, so the output
    // has to pile up in emberd until its send bound is reached.
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(deaf.Send(salvos));
    Zelnor.Send(".SV010,012\r");
    for (auto& c : consumers)
        EXPECT_TRUE(c->WaitFor("connection 1.2.1 target=9 sources=[11] operation=0 disposition=1", 1000));
    // The text stops before the reason, so the test does not depend on how the send bound is
    // worded or which check met it first.
    EXPECT_TRUE(Card.emberd.WaitFor("emberd: consumer 16 let go: ", ember_test::kWaitMs)) << Card.emberd.Output();
    EXPECT_TRUE(deaf.WaitClosed(ember_test::kWaitMs));
    // A second take, with another source so that its line differs from the first, shows that the
    // sixteen still get updates after the drop.
    Zelnor.Send(".SV010,013\r");
    for (auto& c : consumers)
        EXPECT_TRUE(c->WaitFor("connection 1.2.1 target=9 sources=[12] operation=0 disposition=1", 1000));
}

TEST_F(EmberdCard, TakesTheCardReportsInOneWriteReachAConsumerInOneWrite)
{
    CConsumer c;
    Subscribe(c);
    // The matrix goes out whole again once the link has read the table, at a
    // time of its own: a window that held other output is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Marks where this attempt's window begins, in lines read and in data segments received,
        // so that earlier output does not count.
        const size_t lines = c.Lines().size();
        const unsigned before = ember_test::DataSegmentsIn(c.Fd());
        char takes[32];
        // one read on the card's side, so one write of both updates to emberd
        snprintf(takes, sizeof takes, ".SV010,%03d\r.SV011,%03d\r", 12 + attempt, 22 + attempt);
        Zelnor.Send(takes);
        // The sources grow with the attempt, so a line from an earlier try cannot satisfy the
        // wait. In the first try .SV010,012 gives target 9 source 11 and .SV011,022 gives target
        // 10 source 21; the next try gives 12 and 22.
        ASSERT_TRUE(c.WaitFor("connection 1.2.1 target=9 sources=[" + std::to_string(11 + attempt) + "] "));
        ASSERT_TRUE(c.WaitFor("connection 1.2.1 target=10 sources=[" + std::to_string(21 + attempt) + "] "));
        const unsigned writes = ember_test::DataSegmentsIn(c.Fd()) - before;
        c.QuietFor("", 50);  // reads whatever else came
        const auto& got = c.Lines();
        // The segment count means something only if the window held just the two takes. Exactly
        // two connection lines show that; a whole matrix sent in between gives many more, and the
        // loop tries again.
        if (std::count_if(got.begin() + static_cast<long>(lines), got.end(),
                          [](const std::string& l) { return l.rfind("connection ", 0) == 0; }) == 2) {
            EXPECT_EQ(writes, 1u);
            return;
        }
    }
    ADD_FAILURE() << "other output in every window";
}

// ---- a capture for tshark ---------------------------------------------------

void Put16(std::string* s, uint16_t v)
{
    // High byte first, the network order that the IP and TCP headers need.
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string* s, uint32_t v)
{
    Put16(s, static_cast<uint16_t>(v >> 16));
    Put16(s, static_cast<uint16_t>(v & 0xFFFF));
}

void PutLe32(std::string* s, uint32_t v)
{
    // Low byte first, for the pcap file's own headers: 0xa1b2c3d4 is written as d4 c3 b2 a1, from
    // which a reader learns the byte order of the rest.
    for (int i = 0; i < 4; ++i)
        s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The session's bytes as IPv4/TCP segments between 127.0.0.1:40000 and :9000
// in a pcap file (link type raw IP), after a handshake.
std::string Pcap(const std::vector<CConsumer::SChunk>& chunks)
{
    std::string f;
    PutLe32(&f, 0xa1b2c3d4);
    f += std::string("\x02\x00\x04\x00", 4);  // version 2.4
    PutLe32(&f, 0);
    PutLe32(&f, 0);
    PutLe32(&f, 65535);
    PutLe32(&f, 101);  // LINKTYPE_RAW
    // The next sequence number of each side, the consumer at 0 and emberd at 1. Each side's number
    // is also what the other acknowledges.
    uint32_t seq[2] = {1000, 5000};
    uint32_t t = 0;
    auto segment = [&](bool fromConsumer, uint8_t flags, const uint8_t* p, size_t n) {
        std::string pkt;
        // 0x4500 is IPv4 with a 20-byte header. The total length of 40 + n covers that and a
        // 20-byte TCP header; being 16 bits wide, it limits n to 65495.
        Put16(&pkt, 0x4500);
        Put16(&pkt, static_cast<uint16_t>(40 + n));
        Put32(&pkt, 0);
        Put16(&pkt, 0x4006);
        Put16(&pkt, 0);  // checksum unchecked
        Put32(&pkt, 0x7f000001);
        Put32(&pkt, 0x7f000001);
        Put16(&pkt, fromConsumer ? 40000 : 9000);
        Put16(&pkt, fromConsumer ? 9000 : 40000);
        Put32(&pkt, seq[fromConsumer ? 0 : 1]);
        // The acknowledgement is filled in only when the ACK flag (0x10) is set, so the opening
        // SYN carries 0.
        Put32(&pkt, (flags & 0x10) != 0 ? seq[fromConsumer ? 1 : 0] : 0);
        pkt.push_back(0x50);
        pkt.push_back(static_cast<char>(flags));
        Put16(&pkt, 65535);
        Put32(&pkt, 0);
        pkt.append(reinterpret_cast<const char*>(p), n);
        // A SYN uses up one sequence number besides the data: the consumer starts at 1000, and its
        // first data byte is numbered 1001. Without this the dissector would see gaps or overlaps.
        seq[fromConsumer ? 0 : 1] += static_cast<uint32_t>(n) + ((flags & 0x02) != 0 ? 1 : 0);
        ++t;
        // The record header: seconds, microseconds, bytes captured and bytes on the wire. The
        // clock moves one second per packet, which keeps the packets in order.
        PutLe32(&f, t);
        PutLe32(&f, 0);
        PutLe32(&f, static_cast<uint32_t>(pkt.size()));
        PutLe32(&f, static_cast<uint32_t>(pkt.size()));
        f += pkt;
    };
    // SYN, SYN with ACK, then ACK, so that the dissector sees a connection from its start.
    segment(true, 0x02, nullptr, 0);
    segment(false, 0x12, nullptr, 0);
    segment(true, 0x10, nullptr, 0);
    // a segment per S101 frame: the dissector reads frames within one segment
    for (const auto& c : chunks) {
        // Each chunk has to hold whole frames, because the search starts anew with every chunk.
        // Looking for the end byte is enough, since S101 escapes that value inside a frame.
        size_t start = 0;
        for (size_t i = 0; i < c.Bytes.size(); ++i) {
            if (c.Bytes[i] != ember::kS101Eof)
                continue;
            segment(c.FromConsumer, 0x18, c.Bytes.data() + start, i + 1 - start);
            start = i + 1;
        }
    }
    return f;
}

TEST_F(EmberdCard, TsharkDissectsASessionWithNoMalformedFrame)
{
    CConsumer c;
    Subscribe(c);
    for (const auto& path : std::vector<std::vector<uint32_t>>{{}, {1}, {1, 1}, {1, 2}, {1, 2, 17, 1}, {1, 3}})
        ASSERT_TRUE(c.Send(ember_test::GetDirectory(path)));
    // The last request asked for node 1.3, and 63 is its last parameter, so by now the listings
    // are in the recorded session.
    ASSERT_TRUE(c.WaitFor("parameter 1.3.63 "));
    ASSERT_TRUE(c.Send(ember_test::Connect(1, 5, {6})));
    ASSERT_TRUE(c.WaitFor("connection 1.2.1 target=5 sources=[6] operation=0 disposition=1"));
    ember_test::CRequest salvo;
    const uint32_t path[] = {1, 4, 1};
    salvo.Invoke(path, 3, true, 5);
    ASSERT_TRUE(c.Send(salvo.Done()));
    ASSERT_TRUE(c.WaitFor("invocationResult id=5"));
    uint8_t ka[16];
    // The keep-alive is written into ka while the range's end is being computed, which happens
    // before Bytes copies the range.
    ASSERT_TRUE(c.SendRaw(Bytes(ka, ka + ember::S101WriteKeepAlive(ember::kS101CommandKeepAliveRequest, ka, sizeof ka))));
    ASSERT_TRUE(c.Send(ember_test::GetDirectory({})));
    // Waiting for this answer makes sure that the keep-alive response ahead of it has been read
    // and recorded before the capture is built.
    ASSERT_TRUE(c.WaitFor(kRootAnswer));

    sc_test::CardRoot dir;
    dir.WriteFile("session.pcap", Pcap(c.Chunks()));
    std::string out;
    int code = -1;
    ASSERT_TRUE(sc_test::RunProgram("/usr/bin/tshark",
                                    {"-r", dir.Path() + "/session.pcap", "-d", "tcp.port==9000,s101", "-V"}, "",
                                    60000, &out, &code));
    ASSERT_EQ(code, 0) << out.substr(0, 4000);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out.substr(out.find("Malformed") - 2000, 4000);
    // the schema's names, as the dissector prints them
    for (const char* name : {"Keepalive Request", "Keepalive Response", "Flags: First Packet", "Flags: Last Packet",
                             "RootElement: qualifiedMatrix", "RootElement: qualifiedNode",
                             "RootElement: qualifiedParameter", "qualifiedFunction", "invocationResult",
                             "invocationId: 5", "Element: command", "Connection", "disposition: modified (1)",
                             "disposition: tally (0)", "targetCount: 64", "Label", "basePath: .1.2.17",
                             "identifier: level1", "path: .1.2.17.1"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
}

}  // namespace
