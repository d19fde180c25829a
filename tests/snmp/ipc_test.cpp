// The subagent link: every record's bytes, and the link's behaviour against
// a scripted subagent on a real loopback TCP connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "snmp/agent/snmp_agent.h"
#include "snmp/comm/snmp_ipc.h"
#include "tests/snmp/snmp_test_util.h"
#include "tests/support/harness.h"

using snmp_test::Hex;

namespace {

// Keeps the length explicit, because the records are full of zero bytes that would end a C string.
std::string Rec(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(IpcRecords, SizesByType)
{
    // The sizes follow from the field layout. A GET answer is type 4, error 4, value 33 padded to
    // 36 and length 4, which makes 48. ADDBASE is 4 + 10 * 528 + 4 = 5288, and ADDCOLUMN is 4 +
    // 512 + 7 * 4 = 544.
    EXPECT_EQ(IpcSizeFromSubagent(GET), 48u);
    EXPECT_EQ(IpcSizeFromSubagent(SET), 8u);
    EXPECT_EQ(IpcSizeFromSubagent(TRAP), 692u);
    EXPECT_EQ(IpcSizeFromSubagent(ADDBASE), 5288u);
    EXPECT_EQ(IpcSizeFromSubagent(ADDCOLUMN), 544u);
    EXPECT_EQ(IpcSizeFromSubagent(GET_COMM_STR), 36u);
    // Size 0 marks a type that has no record in this direction, so a receiver can't frame it.
    EXPECT_EQ(IpcSizeFromSubagent(6), 0u);
    EXPECT_EQ(IpcSizeFromSubagent(255), 0u);
    EXPECT_EQ(IpcSizeFromAgent(GET), 12u);
    EXPECT_EQ(IpcSizeFromAgent(SET), 52u);
    EXPECT_EQ(IpcSizeFromAgent(GET_COMM_STR), 8u);
    EXPECT_EQ(IpcSizeFromAgent(ADDBASE), 8u);
    // A trap gets no answer, so the agent has no record of this type to send.
    EXPECT_EQ(IpcSizeFromAgent(TRAP), 0u);
}

TEST(IpcRecords, AgentRecordsByteForByte)
{
    uint8_t out[64];
    SNMPGetReqFromAgent_t get = {GET, 2, 0xFFFFFFFF};
    IpcEncode(get, out);
    // The type is one byte followed by three zero bytes; the 32-bit fields behind it are
    // little-endian.
    EXPECT_EQ(Hex(Rec(out, 12)), "00 00 00 00 02 00 00 00 FF FF FF FF");

    SNMPSetReqFromAgent_t set;
    memset(&set, 0xAA, sizeof set);  // padding must not leak
    set.msgType = SET;
    set.object = 0x01020304;
    set.instance = 7;
    memset(set.buffer, 0, sizeof set.buffer);
    memcpy(set.buffer, "abc", 3);
    set.len = 3;
    // The marker bytes show where the encoder stops: out[52] must still be 0xEE after a 52-byte
    // record.
    memset(out, 0xEE, sizeof out);
    IpcEncode(set, out);
    EXPECT_EQ(Hex(Rec(out, 52)), "01 00 00 00 04 03 02 01 07 00 00 00 61 62 63 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00");
    EXPECT_EQ(out[52], 0xEE);

    SNMPGetReqCommStringFromAgent_t comm = {GET_COMM_STR, 0};
    IpcEncode(comm, out);
    EXPECT_EQ(Hex(Rec(out, 8)), "05 00 00 00 00 00 00 00");
    SNMPAddRespFromAgent_t add = {ADDCOLUMN, -3};
    IpcEncode(add, out);
    // -3 travels as two's complement in little-endian order, FD FF FF FF. The link sends the same
    // value when it turns a registration down.
    EXPECT_EQ(Hex(Rec(out, 8)), "04 00 00 00 FD FF FF FF");
}

TEST(IpcRecords, SubagentRecordsFieldOffsets)
{
    // The records below are built by hand at fixed offsets and not with IpcEncode, so that an
    // error shared by encoder and decoder can't hide.
    static uint8_t rec[IPC_MAX_RECORD];
    memset(rec, 0, sizeof rec);
    rec[0] = GET;
    IpcPut32(rec + 4, static_cast<uint32_t>(-2));
    memcpy(rec + 8, "value", 5);
    IpcPut32(rec + 44, 5);
    SNMPGetRespToAgent_t g;
    IpcDecode(rec, &g);
    EXPECT_EQ(g.error, -2);
    EXPECT_EQ(g.len, 5u);
    EXPECT_EQ(memcmp(g.buffer, "value", 5), 0);

    memset(rec, 0, sizeof rec);
    rec[0] = GET_COMM_STR;
    memcpy(rec + 4, "0123456789abcde", 15);
    memcpy(rec + 19, "rw", 2);
    SNMPGetCommStrRespToAgent_t c;
    IpcDecode(rec, &c);
    // The first string fills its 15 bytes and the second starts right behind it, at 4 + 15 = 19.
    // With no terminator between them, the length has to be given.
    EXPECT_EQ(std::string(c.roCommStr, 15), "0123456789abcde");
    EXPECT_EQ(std::string(c.rwCommStr, 2), "rw");

    memset(rec, 0, sizeof rec);
    rec[0] = TRAP;
    IpcPut32(rec + 4, 9);
    IpcPut32(rec + 8, 1);
    // The last of 128 arcs lies at 8 + 127 * 4 = 516, directly before the arc count at 520.
    IpcPut32(rec + 8 + 127 * 4, 77);
    IpcPut32(rec + 520, 128);
    IpcPut32(rec + 524, static_cast<uint32_t>(-5));
    // The address list has ten rows of 16 bytes. Row 9 starts at 528 + 144 = 672 and ends at 688,
    // where the count follows.
    memcpy(rec + 528 + 16 * 9, "10.1.2.3", 8);
    IpcPut32(rec + 688, 10);
    SNMPSendTrapReqToAgent_t t;
    IpcDecode(rec, &t);
    EXPECT_EQ(t.trap, 9u);
    EXPECT_EQ(t.OID[0], 1u);
    EXPECT_EQ(t.OID[127], 77u);
    EXPECT_EQ(t.OIDLen, 128u);
    EXPECT_EQ(t.specific, -5);
    EXPECT_STREQ(t.ipAddrList[9], "10.1.2.3");
    EXPECT_EQ(t.numIPAddr, 10u);

    memset(rec, 0, sizeof rec);
    rec[0] = ADDBASE;
    // An entry has 512 bytes of arcs and four 32-bit fields, 528 in total. The tenth starts at 4 +
    // 9 * 528 = 4756 and ends at 5284, where the number of entries is stored.
    uint8_t* b9 = rec + 4 + 9 * 528;
    IpcPut32(b9 + 512, 3);
    IpcPut32(b9 + 516, 1);
    IpcPut32(b9 + 520, 4);
    IpcPut32(b9 + 524, 2);
    IpcPut32(rec + 5284, 10);
    static SNMPAddBaseObjectsReqToAgent_t ab;
    IpcDecode(rec, &ab);
    EXPECT_EQ(ab.numBaseObjects, 10u);
    EXPECT_EQ(ab.baseObjects[9].OIDLen, 3u);
    EXPECT_EQ(ab.baseObjects[9].minVal, 1);
    EXPECT_EQ(ab.baseObjects[9].maxVal, 4);
    EXPECT_EQ(ab.baseObjects[9].numCols, 2u);

    memset(rec, 0, sizeof rec);
    rec[0] = ADDCOLUMN;
    const uint32_t fields[] = {11, 12, 4, 0, 33, 1, 1};  // OIDLen .. accessType
    for (unsigned i = 0; i < 7; ++i)
        IpcPut32(rec + 4 + 512 + 4 * i, fields[i]);
    SNMPAddColumnReqToAgent_t col;
    IpcDecode(rec, &col);
    EXPECT_EQ(col.column.OIDLen, 11u);
    EXPECT_EQ(col.column.varId, 12);
    EXPECT_EQ(col.column.dataType, 4);
    EXPECT_EQ(col.column.maxVal, 33);
    EXPECT_EQ(col.column.objectType, TABLE_INDEX);
    EXPECT_EQ(col.column.accessType, readWrite);

    // Every subagent record survives encode and decode unchanged.
    uint8_t again[IPC_MAX_RECORD];
    // The target buffer starts uninitialised and the source was zeroed, so the comparison also
    // requires the encoder to write the padding bytes as zeros.
    IpcEncode(col, again);
    EXPECT_EQ(memcmp(again, rec, IPC_SIZE_ADDCOL_REQ), 0);
}

// ---------------------------------------------------------------- the link

struct SRecordingHandler : ISubagentHandler {
    // Atomic, because the link's receiving thread counts while the test thread reads.
    std::atomic<int> comm{0}, traps{0}, bases{0}, columns{0};
    std::string ro, rw;
    bool acceptBase = true;
    void OnCommStrings(const char* r, const char* w) override
    {
        ro = r;
        rw = w;
        // Counted after both strings are stored, so whoever sees the new count can read them.
        ++comm;
    }
    void OnTrap(const SNMPSendTrapReqToAgent_t&) override { ++traps; }
    bool OnAddBase(const SNMPAddBaseObjectsReqToAgent_t&) override
    {
        ++bases;
        // The link turns this result into its answer: true sends 0, false sends -3.
        return acceptBase;
    }
    bool OnAddColumn(const SNMPColumn_t&) override
    {
        ++columns;
        // Columns are turned down throughout, so the tests on this handler expect FD FF FF FF in
        // the answer to ADDCOLUMN.
        return false;
    }
};

// Shared by the tests in this process and incremented from the lost hook; LinkTest sets it back to
// 0 before it creates a link.
std::atomic<int> g_lost{0};
// Links stay alive for the process, as netmibd's does: their receiving
// threads may still be returning when a test ends.
CSubagentLink* g_links[64];
unsigned g_numLinks;
void CountLost(void*)
{
    ++g_lost;
}

// A scripted subagent: listens, accepts the link, reads and writes records.
class LinkTest : public ::testing::Test {
protected:
    // Takes the link through its start: listen, connect, answer the request for the community
    // strings, then wait for IpcMain to return. The tests therefore begin with a connected link
    // and nothing outstanding on the socket.
    void SetUp() override
    {
        g_lost = 0;
        // Has to come before InitIpc and IpcMain, since the link is the side that connects.
        ASSERT_TRUE(listener.Listen(SUBAGENT_PORT, 1));
        link = new CSubagentLink;
        g_links[g_numLinks++ % 64] = link;
        link->SetLinkLostHook(CountLost, nullptr);
        ASSERT_EQ(link->InitIpc("127.0.0.1", SUBAGENT_PORT), 0);
        // IpcMain returns after the community strings have been handled, so it needs a thread of
        // its own while this one plays the subagent and sends them.
        std::thread starter([this] { mainRc = link->IpcMain(&handler); });
        conn = listener.Accept(5000);
        ASSERT_GE(conn, 0);
        std::string req = Read(8);
        EXPECT_EQ(Hex(req), "05 00 00 00 00 00 00 00");
        uint8_t resp[IPC_SIZE_COMM_RESP] = {GET_COMM_STR};
        memcpy(resp + 4, "0123456789abcde", 15);  // fills the field: no terminator
        memcpy(resp + 19, "rwc", 3);
        Write(resp, sizeof resp);
        // The join makes mainRc and the handler's strings ready to be read here.
        starter.join();
        ASSERT_EQ(mainRc, 0);
        ASSERT_EQ(handler.comm.load(), 1);
        // The field arrives without a terminator, yet the handler gets a proper C string of 15
        // characters.
        EXPECT_EQ(handler.ro, "0123456789abcde");
        EXPECT_EQ(handler.rw, "rwc");
    }

    // Closing the socket makes the receiving thread give up the link. The wait matters because
    // that thread uses the handler, which is destroyed with the fixture, and because a late hook
    // call would be counted in the next test.
    void TearDown() override
    {
        if (conn >= 0)
            close(conn);
        listener.Close();
        // The receiving thread ends when the link is lost; the link object is
        // left to the process, as in netmibd.
        EXPECT_TRUE(sc_test::Eventually([] { return g_lost.load() > 0; }, 5000));
    }

    // Collects n bytes over as many receives as TCP needs. If the peer closes or an error occurs
    // it returns what it has, and the caller's comparison fails. n must not exceed the 8192-byte
    // buffer; the calls here ask for 52 at most.
    std::string Read(size_t n)
    {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            ssize_t k = recv(conn, buf, n - out.size(), 0);
            if (k <= 0)
                break;
            out.append(buf, static_cast<size_t>(k));
        }
        return out;
    }

    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion; otherwise SIGPIPE
    // would end the whole test program.
    void Write(const uint8_t* p, size_t n) { ASSERT_EQ(send(conn, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }

    // Sends len as given and doesn't derive it from value, so a test can claim 34 or 40 bytes. The
    // copy itself stops at the 33 bytes of the field.
    void AnswerGet(int32_t error, uint32_t len, const char* value)
    {
        uint8_t resp[IPC_SIZE_GET_RESP] = {GET};
        IpcPut32(resp + 4, static_cast<uint32_t>(error));
        memcpy(resp + 8, value, strlen(value) < 33 ? strlen(value) : 33);
        IpcPut32(resp + 44, len);
        Write(resp, sizeof resp);
    }

    sc_test::TcpListener listener;
    int conn = -1;
    int mainRc = -1;
    CSubagentLink* link = nullptr;
    SRecordingHandler handler;
};

TEST_F(LinkTest, GetAnswers)
{
    // A length of 33 fills the field and passes, while 34 gives -2. So does a value longer than
    // the caller's maxLen. An error from the subagent is returned unchanged, as the made-up 7
    // shows.
    const struct {
        int32_t error;
        uint32_t len;
        const char* value;
        unsigned maxLen;
        int rc;
        const char* got;
    } cases[] = {
        {0, 5, "hello", 256, 0, "hello"},
        {0, 33, "123456789012345678901234567890123", 256, 0, "123456789012345678901234567890123"},
        {0, 34, "x", 256, -2, nullptr},   // longer than the value field
        {0, 40, "x", 256, -2, nullptr},
        {0, 5, "hello", 4, -2, nullptr},  // longer than the caller's limit
        {-1, 0, "", 256, -1, nullptr},
        {-2, 0, "", 256, -2, nullptr},
        {7, 0, "", 256, 7, nullptr},
    };
    for (const auto& c : cases) {
        char buf[256] = {};
        unsigned len = 0;
        int rc = -99;
        // DoGet blocks until its answer arrives, so it runs on a second thread while this one acts
        // as the subagent.
        std::thread t([&] { rc = link->DoGet(3, 0xFFFFFFFF, buf, c.maxLen, &len); });
        EXPECT_EQ(Hex(Read(12)), "00 00 00 00 03 00 00 00 FF FF FF FF");
        AnswerGet(c.error, c.len, c.value);
        t.join();
        EXPECT_EQ(rc, c.rc) << c.len << " " << c.error;
        if (c.got != nullptr) {
            EXPECT_EQ(std::string(buf, len), c.got);
        }
    }
    // An answer with a bad length fails its own request but leaves the link up.
    EXPECT_EQ(g_lost.load(), 0);
    char buf[4];
    unsigned len;
    // Called without anyone answering: a null buffer, a zero size or a null length pointer must be
    // turned down before a request goes out, or these calls would wait for an answer.
    EXPECT_EQ(link->DoGet(3, 0, nullptr, 4, &len), -3);
    EXPECT_EQ(link->DoGet(3, 0, buf, 0, &len), -3);
    EXPECT_EQ(link->DoGet(3, 0, buf, 4, nullptr), -3);
}

TEST_F(LinkTest, SetSendsTheValueAndAValueLongerThanTheFieldIsRefused)
{
    int rc = -99;
    std::thread t([&] { rc = link->DoSet(2, 5, "name", 4); });
    std::string req = Read(52);
    // Type, object 2, instance 5 and then the value; its length comes after the padded 33-byte
    // field, at 12 + 36 = 48.
    EXPECT_EQ(Hex(req.substr(0, 16)), "01 00 00 00 02 00 00 00 05 00 00 00 6E 61 6D 65");
    EXPECT_EQ(Hex(req.substr(48)), "04 00 00 00");
    // The last four bytes are -2, which DoSet must return as its own result.
    uint8_t resp[8] = {SET, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    Write(resp, sizeof resp);
    t.join();
    EXPECT_EQ(rc, -2);
    // 34 bytes would arrive cut to 33: refused before anything is sent.
    EXPECT_EQ(link->DoSet(2, 5, std::string(34, 'x').data(), 34), -2);
    // Nothing was sent for it: the next record is the GET.
    std::thread t2([&] {
        char b[8];
        unsigned l;
        link->DoGet(1, 1, b, sizeof b, &l);
    });
    // A SET sent in spite of the refusal would show up here first, with type 1 and not GET.
    EXPECT_EQ(Read(12)[0], GET);
    AnswerGet(0, 1, "v");
    t2.join();
}

TEST_F(LinkTest, RegistrationsAreAnsweredOnTheSameConnection)
{
    static uint8_t rec[IPC_SIZE_ADDBASE_REQ];
    memset(rec, 0, sizeof rec);
    rec[0] = ADDBASE;
    Write(rec, sizeof rec);
    EXPECT_EQ(Hex(Read(8)), "03 00 00 00 00 00 00 00");
    // The first answer has been read, so the handler isn't running while this plain bool changes.
    handler.acceptBase = false;
    Write(rec, sizeof rec);
    EXPECT_EQ(Hex(Read(8)), "03 00 00 00 FD FF FF FF");
    memset(rec, 0, IPC_SIZE_ADDCOL_REQ);
    rec[0] = ADDCOLUMN;
    // Sent in pieces: the link reads until the record is whole.
    Write(rec, 3);
    Write(rec + 3, IPC_SIZE_ADDCOL_REQ - 3);
    EXPECT_EQ(Hex(Read(8)), "04 00 00 00 FD FF FF FF");
    EXPECT_EQ(handler.bases.load(), 2);
    EXPECT_EQ(handler.columns.load(), 1);
}

// The link reads whatever has arrived: records joined in one write, a record
// cut at any byte, and a record whose end arrives with the next one's start
// are framed exactly as records written one by one.
TEST_F(LinkTest, RecordsJoinedOrCutAnywhereAreFramedAlike)
{
    // Holds five records, 544 + 692 + 48 + 2 * 5288 = 11860 bytes, sent in one write.
    static uint8_t stream[IPC_SIZE_ADDCOL_REQ + IPC_SIZE_TRAP_REQ + IPC_SIZE_GET_RESP + 2 * IPC_SIZE_ADDBASE_REQ];
    memset(stream, 0, sizeof stream);
    size_t at = 0;
    stream[at] = ADDCOLUMN;
    at += IPC_SIZE_ADDCOL_REQ;
    stream[at] = TRAP;
    at += IPC_SIZE_TRAP_REQ;
    stream[at] = GET;
    IpcPut32(stream + at + 44, 3);
    memcpy(stream + at + 8, "abc", 3);
    at += IPC_SIZE_GET_RESP;
    // Two base records: more than the link takes in one receive, so the
    // second is cut by the receive itself.
    stream[at] = ADDBASE;
    stream[at + IPC_SIZE_ADDBASE_REQ] = ADDBASE;
    ASSERT_EQ(at + 2 * IPC_SIZE_ADDBASE_REQ, sizeof stream);

    char buf[8] = {};
    unsigned len = 0;
    int rc = -99;
    // The request must be pending before the stream is sent, because a GET answer that nobody
    // awaits ends the link.
    std::thread t([&] { rc = link->DoGet(3, 0xFFFFFFFF, buf, sizeof buf, &len); });
    EXPECT_EQ(Read(12)[0], GET);
    Write(stream, sizeof stream);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, len), "abc");
    // The column and the two bases are answered in the order they arrived. The trap gets no
    // answer, and the GET record goes to the waiting DoGet.
    EXPECT_EQ(Hex(Read(24)), "04 00 00 00 FD FF FF FF 03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00");
    // Both base records came after the trap and have been answered, so the trap has been handled
    // by now.
    EXPECT_EQ(handler.traps.load(), 1);

    // One byte per write, each sent at once: an answer and a registration.
    const int one = 1;
    // Without this TCP could gather the single bytes into larger segments, and the link would not
    // see the record in small pieces.
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread t2([&] { rc = link->DoGet(4, 1, buf, sizeof buf, &len); });
    EXPECT_EQ(Read(12)[0], GET);
    uint8_t answer[IPC_SIZE_GET_RESP] = {GET};
    memcpy(answer + 8, "xy", 2);
    IpcPut32(answer + 44, 2);
    for (size_t i = 0; i < sizeof answer; ++i)
        Write(answer + i, 1);
    t2.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, len), "xy");
    uint8_t column[IPC_SIZE_ADDCOL_REQ] = {ADDCOLUMN};
    for (size_t i = 0; i < sizeof column; ++i)
        Write(column + i, 1);
    EXPECT_EQ(Hex(Read(8)), "04 00 00 00 FD FF FF FF");
    // One column came in the joined stream and one byte by byte.
    EXPECT_EQ(handler.columns.load(), 2);
    EXPECT_EQ(handler.bases.load(), 2);
    EXPECT_EQ(g_lost.load(), 0);
}

struct SLostCase {
    const char* name;
    // A std::string with an explicit length, as the records contain zero bytes.
    std::string bytes;
};

class LinkLostTest : public LinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(LinkLostTest, TheLinkEnds)
{
    const SLostCase cases[] = {
        {"a GET answer nobody awaits", std::string("\x00\x00\x00\x00", 4) + std::string(44, '\0')},
        {"a SET answer nobody awaits", std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)},
        {"a second community answer", std::string("\x05\x00\x00\x00", 4) + std::string(32, '\0')},
        {"an unknown record type", std::string("\x06\x00\x00\x00", 4)},
        {"type byte 255", std::string("\xFF\x00\x00\x00", 4)},
    };
    // The parameter is an index into the table, so each case gets its own link and its own result.
    const SLostCase& c = cases[GetParam()];
    Write(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    // Exactly one call of the hook is expected. The unknown types are sent as four bytes, so the
    // link has to give up on the type alone and not wait for more.
    EXPECT_TRUE(sc_test::Eventually([] { return g_lost.load() == 1; }, 5000)) << c.name;
    EXPECT_FALSE(link->Connected());
}

// Range leaves out its end: 0 to 4, one for each of the five cases. The end has to grow with the
// table.
INSTANTIATE_TEST_SUITE_P(Records, LinkLostTest, ::testing::Range(0, 5));

TEST_F(LinkTest, AnAnswerOfTheWrongTypeIsAProtocolError)
{
    int rc = -99;
    std::thread t([&] {
        char b[8];
        unsigned l;
        rc = link->DoGet(1, 1, b, sizeof b, &l);
    });
    // Once the request has been read, a GET is known to be pending when the SET answer goes out.
    Read(12);
    uint8_t resp[8] = {SET};
    Write(resp, sizeof resp);
    EXPECT_TRUE(sc_test::Eventually([] { return g_lost.load() == 1; }, 5000));
    // In netmibd the process ends here; free the waiter for the test.
    static const uint8_t getAnswer[IPC_SIZE_GET_RESP] = {GET};
    // Fed straight into the link, as the connection no longer delivers anything; without it the
    // join below would wait for ever.
    link->HandleRecord(getAnswer, sizeof getAnswer);
    t.join();
}

TEST_F(LinkTest, ClosingTheConnectionEndsTheLink)
{
    close(conn);
    // Keeps TearDown from closing the descriptor a second time.
    conn = -1;
    EXPECT_TRUE(sc_test::Eventually([] { return g_lost.load() == 1; }, 5000));
    char b[8];
    unsigned l;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(link->DoGet(1, 1, b, sizeof b, &l), -3);
}

}  // namespace

namespace {

// The process-wide link with the agent's own handler: a registration that
// arrives while a request waits for its answer must not wait for that
// request (the subagent answers only after its registration is answered).
TEST(LinkWithAgent, ARegistrationArrivingWhileARequestWaitsIsAnsweredFirst)
{
    snmp_test::SFakeSubagent unused;
    snmp_test::ResetAgent(&unused);
    // Set after ResetAgent, so that reading a variable goes through the real link; the request
    // record read below shows that it does.
    snmp_set_var_backend(do_get_request, do_set_request);
    g_subagentLink.SetLinkLostHook(CountLost, nullptr);

    sc_test::TcpListener listener;
    ASSERT_TRUE(listener.Listen(SUBAGENT_PORT, 1));
    ASSERT_EQ(snmp_init_ipc_srv(), 0);
    // Static, since the receiving thread may still use it while the test returns.
    static CAgentSubagentHandler handler;
    // As in the fixture, this returns after the community answer, which the test has to send
    // meanwhile.
    std::thread starter([] { snmp_ipc_main(&handler); });
    int conn = listener.Accept(5000);
    ASSERT_GE(conn, 0);
    timeval bound = {5, 0};  // a deadlocked agent makes the reads fail, not hang
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Returns a short string when the receive timeout expires, so a missing answer shows up as a
    // failed comparison.
    auto readN = [conn](size_t n) {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            ssize_t k = recv(conn, buf, n - out.size(), 0);
            if (k <= 0)
                break;
            out.append(buf, static_cast<size_t>(k));
        }
        return out;
    };
    auto writeAll = [conn](const uint8_t* p, size_t n) { return send(conn, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); };
    ASSERT_EQ(readN(8).size(), 8u);
    uint8_t comm[IPC_SIZE_COMM_RESP] = {GET_COMM_STR};
    memcpy(comm + 4, "ro", 2);
    memcpy(comm + 19, "rw", 2);
    ASSERT_TRUE(writeAll(comm, sizeof comm));
    starter.join();

    std::string response;
    bool answered = false;
    // Processing blocks until the subagent has answered, so it needs its own thread. The community
    // "ro" matches the string sent above.
    std::thread request([&] {
        answered = snmp_test::Process(
            snmp_test::BuildRequest(0, "ro", 0xA0, 3, {snmp_test::NullBinding("1.3.6.1.2.1.1.5.0")}), &response);
    });
    // From here until the GET answer is sent near the end, the agent has a request waiting.
    EXPECT_EQ(Hex(readN(12)), "00 00 00 00 02 00 00 00 FF FF FF FF");

    static SNMPAddBaseObjectsReqToAgent_t base;
    memset(&base, 0, sizeof base);
    base.msgType = ADDBASE;
    // The new base has ten arcs; the column below adds arc 1 to it and so has eleven.
    const uint32_t oid[] = {1, 3, 6, 1, 4, 1, 90417, 50, 24, 9};
    memcpy(base.baseObjects[0].OID, oid, sizeof oid);
    base.baseObjects[0].OIDLen = 10;
    base.baseObjects[0].minVal = 1;
    base.baseObjects[0].maxVal = 2;
    base.baseObjects[0].numCols = 1;
    base.numBaseObjects = 1;
    static uint8_t rec[IPC_SIZE_ADDBASE_REQ];
    IpcEncode(base, rec);
    ASSERT_TRUE(writeAll(rec, IPC_SIZE_ADDBASE_REQ));
    // This answer must come while the request is still open. If the registration waited for that
    // request, neither side could go on and the read would time out after five seconds.
    EXPECT_EQ(Hex(readN(8)), "03 00 00 00 00 00 00 00");
    SNMPAddColumnReqToAgent_t col;
    memset(&col, 0, sizeof col);
    col.msgType = ADDCOLUMN;
    memcpy(col.column.OID, oid, sizeof oid);
    col.column.OID[10] = 1;
    col.column.OIDLen = 11;
    col.column.dataType = 2;
    col.column.objectType = TABLE_INDEX;
    IpcEncode(col, rec);
    ASSERT_TRUE(writeAll(rec, IPC_SIZE_ADDCOL_REQ));
    // The agent's own handler accepts the column, so the result is 0 and not the -3 of the
    // recording handler.
    EXPECT_EQ(Hex(readN(8)), "04 00 00 00 00 00 00 00");

    uint8_t get[IPC_SIZE_GET_RESP] = {GET};
    memcpy(get + 8, "card-a", 6);
    IpcPut32(get + 44, 6);
    // Sent after both registrations have been answered, as a subagent busy registering would do;
    // it lets the request finish.
    ASSERT_TRUE(writeAll(get, sizeof get));
    request.join();
    ASSERT_TRUE(answered);  // (a deadlock would have left the ADDBASE unanswered above)
    snmp_test::SResponse r;
    ASSERT_TRUE(snmp_test::Decode(response, &r));
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].value, "card-a");
    // The new base was really entered in the registry, in addition to the built-in ones.
    EXPECT_EQ(snmp_registry_bases(), SNMP_BUILTIN_BASES + 1);
    close(conn);
    listener.Close();
    EXPECT_TRUE(sc_test::Eventually([] { return g_lost.load() > 0; }, 5000));
}

}  // namespace
