// switchctl end to end on a card root built from the sample card: the
// controller is talked to only through its Zelnor sockets, its files and its
// output; in bridge mode routersim plays the frame's router on 127.0.0.1:2003.
//
// Each TCP server port carries one connection at a time (a newer one from the
// same address replaces it), so every test uses one client per port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl"};
const int kWaitMs = 10000;  // bound for what must happen
const int kQuietMs = 500;   // window for what must not

std::string ReadSample(const std::string& name)
{
    std::ifstream in(std::string(kSampleLive) + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A card root with the sample live folder, its system mode set as asked.
class Card {
public:
    explicit Card(const std::string& mode = "sc")
    {
        for (const char* f : kSampleFiles) {
            std::string text = ReadSample(f);
            EXPECT_FALSE(text.empty()) << f;
            if (std::string(f) == "system01.kesl") {
                const std::string from = "systemMode = sc";
                size_t at = text.find(from);
                EXPECT_NE(std::string::npos, at);
                if (at != std::string::npos)
                    text.replace(at, from.size(), "systemMode = " + mode);
            }
            root.WriteFile(LiveRel() + f, text);
        }
    }

    // Replaces, in one live file, each line holding key with the line given.
    void ReplaceLine(const std::string& file, const std::string& key, const std::string& line)
    {
        std::string text;
        ASSERT_TRUE(root.ReadFile(LiveRel() + file, &text));
        std::istringstream in(text);
        std::string out, l;
        int found = 0;
        while (std::getline(in, l)) {
            if (l.find(key) != std::string::npos) {
                l = line;
                ++found;
            }
            out += l + "\n";
        }
        ASSERT_EQ(1, found) << key;
        root.WriteFile(LiveRel() + file, out);
    }

    // The sample serves 3739 and 3740 to this machine only; a test of what
    // any peer meets there takes that limit away from one of them.
    void ServeAnyPeer(int tcpPort)
    {
        std::string text;
        ASSERT_TRUE(root.ReadFile(LiveRel() + "system01.kesl", &text));
        const size_t port = text.find("TcpPort = " + std::to_string(tcpPort));
        ASSERT_NE(std::string::npos, port);
        const size_t key = text.find("AcceptFrom", port);
        ASSERT_NE(std::string::npos, key);
        ASSERT_LT(key, text.find('}', port)) << "the limit belongs to that port";
        text.erase(key, text.find('\n', key) - key);
        root.WriteFile(LiveRel() + "system01.kesl", text);
    }

    // Whatever a test did, the controller reported no fault of its own
    // (assertions, and the sanitizers' reports in their builds).
    ~Card()
    {
        if (!ctl)
            return;
        const std::string out = ctl->Output();
        for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
            EXPECT_EQ(std::string::npos, out.find(fault)) << out;
    }

    std::string LiveRel() const { return root.LiveDir().substr(root.Path().size() + 1); }

    // Starts switchctl and waits until its protocols run.
    ::testing::AssertionResult Start()
    {
        ctl.reset(new sc_test::Child);
        if (!ctl->Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}))
            return ::testing::AssertionFailure() << "switchctl did not start";
        if (!ctl->WaitFor("Protocol Manager - Start requested", kWaitMs))
            return ::testing::AssertionFailure() << ctl->Output();
        return ::testing::AssertionSuccess();
    }

    sc_test::CardRoot root;
    std::unique_ptr<sc_test::Child> ctl;
};

// A Zelnor client on one port; the protocol thread may still be starting
// when the port first accepts, so a client proves it is served with a poll.
std::unique_ptr<sc_test::TcpClient> Client(uint16_t port, const char* from = nullptr)
{
    std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
    EXPECT_TRUE(c->ConnectWithin("127.0.0.1", port, kWaitMs, from)) << port;
    EXPECT_TRUE(c->Send(".#01\r"));
    EXPECT_TRUE(c->WaitFor(".A\r", kWaitMs)) << port << ": " << c->Received();
    return c;
}

// What arrived at c since mark (a length of its Received() text).
std::string Since(const sc_test::TcpClient& c, size_t mark)
{
    std::string all = c.Received();
    return mark < all.size() ? all.substr(mark) : std::string();
}

std::unique_ptr<sc_test::Child> StartRoutersim(const std::vector<std::string>& args = {})
{
    std::unique_ptr<sc_test::Child> sim(new sc_test::Child);
    sc_test::Child::Options opts;
    opts.pipeStdin = true;
    EXPECT_TRUE(sim->Start(sc_test::BinPath("routersim"), args, opts));
    EXPECT_TRUE(sim->WaitFor("routersim: listening", kWaitMs)) << sim->Output();
    return sim;
}

// ------------------------------------------------------------ controller mode

TEST(CardController, TakeReachesEveryPortRenumberedAndFiltered)
{
    Card card;
    ASSERT_TRUE(card.Start());
    auto a = Client(2500);
    auto p1 = Client(3737);
    auto p2 = Client(3738);  // offsets -10, destinations 1-32, levels V and A

    ASSERT_TRUE(a->Send(".SV015,013\r"));
    EXPECT_TRUE(a->WaitFor(".UV015,013\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".UV015,013\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p2->WaitFor(".UV025,023\r", kWaitMs)) << p2->Received();

    // A take in 3738's numbering lands in everybody else's.
    ASSERT_TRUE(p2->Send(".SV026,024\r"));
    EXPECT_TRUE(a->WaitFor(".UV016,014\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".UV016,014\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p2->WaitFor(".UV026,024\r", kWaitMs)) << p2->Received();

    // Outside 3738's levels or its destinations (1 to 32 before renumbering):
    // 3737 hears them, 3738 does not. A last take that 3738 does hear comes
    // after them on the same update path, so it bounds the wait.
    size_t mark = p2->Received().size();
    ASSERT_TRUE(a->Send(".SC010,005\r"));
    ASSERT_TRUE(a->Send(".SV040,005\r"));
    ASSERT_TRUE(a->Send(".SV005,005\r"));
    ASSERT_TRUE(a->Send(".SV030,002\r"));
    EXPECT_TRUE(p1->WaitFor(".UC010,005\r", kWaitMs));
    EXPECT_TRUE(p1->WaitFor(".UV040,005\r", kWaitMs));
    EXPECT_TRUE(p1->WaitFor(".UV005,005\r", kWaitMs));
    EXPECT_TRUE(p1->WaitFor(".UV030,002\r", kWaitMs));
    ASSERT_TRUE(a->Send(".SV012,014\r"));
    EXPECT_TRUE(p2->WaitFor(".UV022,024\r", kWaitMs)) << p2->Received();
    EXPECT_EQ(".UV015,015\r.UV040,012\r.UV022,024\r", Since(*p2, mark));
}

// Route updates of destinations 1-8 (level V) in c's text: for each, the
// sources in the order they arrived.
std::vector<std::vector<int>> UpdatesByDest(const std::string& text)
{
    std::vector<std::vector<int>> out(9);
    for (size_t at = text.find(".UV"); at != std::string::npos; at = text.find(".UV", at + 1)) {
        int d = 0, s = 0;
        if (sscanf(text.c_str() + at, ".UV%3d,%3d\r", &d, &s) == 2 && d >= 1 && d <= 8)
            out[static_cast<size_t>(d)].push_back(s);
    }
    return out;
}

// Three clients pipeline takes of the same eight destinations at once. Client
// i takes destination d in rounds r = 0..4 with source 1 + 20 i + r, so each
// value names its taker and round. Every client ends with the table's view,
// hears each taker's rounds of a destination in order, and any two clients
// hear the values they both hear in the same order.
TEST(CardController, PipelinedTakesFromSeveralPortsLeaveEveryClientWithTheTable)
{
    Card card;
    ASSERT_TRUE(card.Start());
    const uint16_t ports[] = {2500, 3737, 3740};
    std::unique_ptr<sc_test::TcpClient> c[3];
    size_t mark[3];
    for (int i = 0; i < 3; ++i) {
        c[i] = Client(ports[i]);
        mark[i] = c[i]->Received().size();
    }
    std::string burst[3];
    for (int i = 0; i < 3; ++i) {
        for (int r = 0; r < 5; ++r) {
            for (int d = 1; d <= 8; ++d) {
                char take[24];
                snprintf(take, sizeof take, ".SV%03d,%03d\r", d, 1 + 20 * i + r);
                burst[i] += take;
            }
        }
        burst[i] += ".#01\r";  // answered once every take before it is in the table
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c[i]->Send(burst[i]));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c[i]->WaitFor(".A\r", kWaitMs)) << ports[i] << ": " << Since(*c[i], mark[i]);

    int table[9] = {};
    for (int d = 1; d <= 8; ++d) {
        char ask[16], answer[16];
        snprintf(ask, sizeof ask, ".IV%03d\r", d);
        snprintf(answer, sizeof answer, ".AV%03d,", d);
        ASSERT_TRUE(c[0]->Send(ask));
        ASSERT_TRUE(c[0]->WaitFor(answer, kWaitMs)) << c[0]->Received();
        std::string rest;
        ASSERT_TRUE(c[0]->ReadBytes(4, kWaitMs, &rest));
        table[d] = atoi(rest.c_str());
    }
    // A last take, notified after all of them, bounds every client's wait.
    ASSERT_TRUE(c[0]->Send(".SV009,064\r"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c[i]->WaitFor(".UV009,064\r", kWaitMs)) << ports[i];

    std::vector<std::vector<int>> seen[3];
    for (int i = 0; i < 3; ++i)
        seen[i] = UpdatesByDest(Since(*c[i], mark[i]));
    for (int d = 1; d <= 8; ++d) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("port " + std::to_string(ports[i]) + " destination " + std::to_string(d));
            const std::vector<int>& v = seen[i][static_cast<size_t>(d)];
            ASSERT_FALSE(v.empty());
            EXPECT_EQ(table[d], v.back());
            int lastRound[3] = {-1, -1, -1};
            for (int s : v) {
                const int taker = (s - 1) / 20, round = (s - 1) % 20;
                ASSERT_TRUE(taker >= 0 && taker < 3) << s;
                EXPECT_GE(round, lastRound[taker]) << s;
                lastRound[taker] = round;
            }
            for (int j = i + 1; j < 3; ++j) {
                const std::vector<int>& w = seen[j][static_cast<size_t>(d)];
                std::vector<int> a, b;
                for (int s : v)
                    if (std::find(w.begin(), w.end(), s) != w.end() && (a.empty() || a.back() != s))
                        a.push_back(s);
                for (int s : w)
                    if (std::find(v.begin(), v.end(), s) != v.end() && (b.empty() || b.back() != s))
                        b.push_back(s);
                EXPECT_EQ(a, b) << "against port " << ports[j];
            }
        }
    }
}

TEST(CardController, InterrogatesLocksSalvosAndMultipleTakes)
{
    Card card;
    ASSERT_TRUE(card.Start());
    auto a = Client(2500);
    auto p1 = Client(3737);
    auto p2 = Client(3738);

    ASSERT_TRUE(a->Send(".SV015,013\r"));
    ASSERT_TRUE(p1->WaitFor(".UV015,013\r", kWaitMs));
    ASSERT_TRUE(p2->WaitFor(".UV025,023\r", kWaitMs));

    // Interrogates, in each port's own numbering.
    ASSERT_TRUE(a->Send(".IV015\r"));
    EXPECT_TRUE(a->WaitFor(".AV015,013\r", kWaitMs)) << a->Received();
    ASSERT_TRUE(p2->Send(".IV025\r"));
    EXPECT_TRUE(p2->WaitFor(".AV025,023\r", kWaitMs)) << p2->Received();

    // A locked destination refuses takes from anyone.
    ASSERT_TRUE(a->Send(".BL015\r"));
    EXPECT_TRUE(a->WaitFor(".BA015,255\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".BA015,255\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p2->WaitFor(".BA025,255\r", kWaitMs)) << p2->Received();
    ASSERT_TRUE(p1->Send(".SV015,001\r"));
    ASSERT_TRUE(p2->Send(".SV025,031\r"));
    EXPECT_FALSE(a->WaitFor(".UV015,", kQuietMs)) << a->Received();
    ASSERT_TRUE(p1->Send(".IV015\r"));
    EXPECT_TRUE(p1->WaitFor(".AV015,013\r", kWaitMs)) << p1->Received();
    ASSERT_TRUE(p1->Send(".BI015\r"));
    EXPECT_TRUE(p1->WaitFor(".BA015,255\r", kWaitMs)) << p1->Received();
    ASSERT_TRUE(a->Send(".BU015\r"));
    EXPECT_TRUE(p1->WaitFor(".BA015,000\r", kWaitMs)) << p1->Received();
    ASSERT_TRUE(p1->Send(".SV015,001\r"));
    EXPECT_TRUE(a->WaitFor("015,001\r", kWaitMs)) << a->Received();

    // Salvo 1 (sources 1 and 2 to destinations 1 and 2 on VABC); 3738 sees
    // its levels V and A only.
    ASSERT_TRUE(a->Send(".SVABC001,005\r"));
    ASSERT_TRUE(p1->WaitFor(".UVABC001,005\r", kWaitMs));
    ASSERT_TRUE(a->Send(".F001\r"));
    EXPECT_TRUE(a->WaitFor(".A\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".UVABC001,001\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p1->WaitFor(".UVABC002,002\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p2->WaitFor(".UVA011,011\r", kWaitMs)) << p2->Received();
    EXPECT_TRUE(p2->WaitFor(".UVA012,012\r", kWaitMs)) << p2->Received();
    for (const char* bad : {".F000\r", ".F003\r", ".F999\r"}) {
        ASSERT_TRUE(a->Send(bad));
        EXPECT_TRUE(a->WaitFor(".E\r", kWaitMs)) << bad << a->Received();
    }

    // Multiple takes: acknowledged, then each route reported.
    ASSERT_TRUE(a->Send(".MV020+021,005+006\r"));
    EXPECT_TRUE(a->WaitFor(".A\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".UV020,005\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p1->WaitFor(".UV021,006\r", kWaitMs)) << p1->Received();
    EXPECT_TRUE(p2->WaitFor(".UV030,015\r", kWaitMs)) << p2->Received();
    ASSERT_TRUE(a->Send(".MV022,000\r"));  // a first source of 0 is refused
    EXPECT_TRUE(a->WaitFor(".E\r", kWaitMs)) << a->Received();
    ASSERT_TRUE(a->Send(".IV020\r"));
    EXPECT_TRUE(a->WaitFor(".AV020,005\r", kWaitMs)) << a->Received();
}

TEST(CardController, ReconfigureShutsDownAndConfiguresOnceThenAnswers)
{
    Card card;
    ASSERT_TRUE(card.Start());
    {
        auto a = Client(2500);
        ASSERT_TRUE(a->Send(".SV015,013\r"));
        ASSERT_TRUE(a->WaitFor(".UV015,013\r", kWaitMs));
    }
    // Both requests; before the second, 3738's offsets change in the live
    // folder, which the new configuration must pick up.
    const char* const requests[] = {".$RECONFIGURE\r", ".#12\r"};
    for (size_t round = 0; round < 2; ++round) {
        if (round == 1) {
            card.ReplaceLine("system01.kesl", "SourceOffset = -10", "    SourceOffset = -20");
            card.ReplaceLine("system01.kesl", "DestinationOffset = -10", "    DestinationOffset = -20");
        }
        {
            auto a = Client(2500);
            ASSERT_TRUE(a->Send(requests[round]));
            EXPECT_TRUE(a->WaitFor(".A\r", kWaitMs)) << requests[round] << a->Received();
        }
        EXPECT_TRUE(card.ctl->WaitFor("STARTUP: Configuration Manager Shutdown", kWaitMs)) << card.ctl->Output();
        EXPECT_TRUE(card.ctl->WaitFor("STARTUP: ConfigManager.Configure", kWaitMs)) << card.ctl->Output();
        EXPECT_TRUE(card.ctl->WaitFor("Protocol Manager - Start requested", kWaitMs)) << card.ctl->Output();

        // Every port answers again, and the crosspoints survived.
        auto a = Client(2500);
        auto p1 = Client(3737);
        auto p2 = Client(3738);
        auto p3 = Client(3739);
        auto p4 = Client(3740);
        ASSERT_TRUE(a->Send(".IV015\r"));
        EXPECT_TRUE(a->WaitFor(".AV015,013\r", kWaitMs)) << a->Received();
        const int off = round == 0 ? 10 : 20;
        const int src = 14 + static_cast<int>(round);  // a change each round
        char take[32], seen1[32], seen2[32];
        snprintf(take, sizeof take, ".SV016,%03d\r", src);
        snprintf(seen1, sizeof seen1, ".UV016,%03d\r", src);
        snprintf(seen2, sizeof seen2, ".UV%03d,%03d\r", 16 + off, src + off);
        ASSERT_TRUE(a->Send(take));
        EXPECT_TRUE(p1->WaitFor(seen1, kWaitMs)) << p1->Received();
        EXPECT_TRUE(p2->WaitFor(seen2, kWaitMs)) << seen2 << p2->Received();

        // Exactly one of each per request, and no further round later.
        EXPECT_TRUE(card.ctl->QuietFor("STARTUP: Configuration Manager Shutdown", kQuietMs));
        EXPECT_EQ(round + 1, card.ctl->Count("STARTUP: Configuration Manager Shutdown")) << card.ctl->Output();
        EXPECT_EQ(round + 2, card.ctl->Count("STARTUP: ConfigManager.Configure")) << card.ctl->Output();
    }
}

TEST(CardController, ComesBackAfterSigkillWithItsCrosspoints)
{
    Card card;
    ASSERT_TRUE(card.Start());
    {
        auto a = Client(2500);
        auto p1 = Client(3737);
        ASSERT_TRUE(a->Send(".SV015,013\r"));
        ASSERT_TRUE(a->Send(".SA007,003\r"));
        ASSERT_TRUE(a->Send(".MC030+031,040+041\r"));
        ASSERT_TRUE(p1->WaitFor(".UV015,013\r", kWaitMs));
        ASSERT_TRUE(p1->WaitFor(".UA007,003\r", kWaitMs));
        ASSERT_TRUE(p1->WaitFor(".UC031,041\r", kWaitMs)) << p1->Received();
    }
    ASSERT_TRUE(card.ctl->Signal(SIGKILL));
    ASSERT_TRUE(card.ctl->WaitExit(kWaitMs));

    ASSERT_TRUE(card.Start());
    auto a = Client(2500);
    const char* const cases[][2] = {{".IV015\r", ".AV015,013\r"}, {".IA007\r", ".AA007,003\r"},
                                    {".IC030\r", ".AC030,040\r"}, {".IC031\r", ".AC031,041\r"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(a->Send(c[0]));
        EXPECT_TRUE(a->WaitFor(c[1], kWaitMs)) << c[0] << a->Received();
    }
}


TEST(CardController, BadInputOnEveryPortIsRefusedAndOthersAreServed)
{
    Card card;
    card.ServeAnyPeer(3739);  // a client from another address comes in below
    ASSERT_TRUE(card.Start());
    const uint16_t ports[] = {2500, 3737, 3738, 3739, 3740};
    std::unique_ptr<sc_test::TcpClient> c[5];
    for (int i = 0; i < 5; ++i)
        c[i] = Client(ports[i]);

    const std::string longLine = "." + std::string(1000, 'S') + "\r";
    const std::string binary("\x00\xff\x01.\x80\x7f\r", 7);
    // Each refused with ".E\r".
    const char* const refused[] = {"hello\r", "\r", ".Z\r", ".SV\r", ".SV015\r", ".SV015,\r", ".F000\r",
                                   ".#02\r", ".MV020,000\r"};
    for (int i = 0; i < 5; ++i) {
        for (const char* bad : refused) {
            ASSERT_TRUE(c[i]->Send(bad));
            EXPECT_TRUE(c[i]->WaitFor(".E\r", kWaitMs)) << ports[i] << " " << bad;
        }
        // Over-long lines, binary bytes and numbers out of range: refused or
        // dropped, and never a route. The poll after them is still answered.
        size_t mark = c[i]->Received().size();
        // 65 is beyond the table; 3738 numbers from 11, so 75 is.
        const std::string over = ports[i] == 3738 ? "075" : "065";
        for (const std::string& bad : {longLine, binary, std::string(".SV999,001\r"), std::string(".SV015,99999\r"),
                                       ".SV015," + over + "\r", ".SV" + over + ",001\r",
                                       std::string(".SV000,001\r"), std::string(".IV999\r"),
                                       std::string(".BL999\r"), std::string(".SV0150000000000000,013\r")})
            ASSERT_TRUE(c[i]->Send(bad));
        ASSERT_TRUE(c[i]->Send(".#01\r"));
        EXPECT_TRUE(c[i]->WaitFor(".A\r", kWaitMs)) << ports[i] << " " << Since(*c[i], mark);
        std::string got = Since(*c[i], mark);
        EXPECT_EQ(std::string::npos, got.find(".U")) << ports[i] << " " << got;
    }
    ASSERT_TRUE(c[0]->Send(".IV015\r"));
    EXPECT_TRUE(c[0]->WaitFor(".AV015,1\r", kWaitMs)) << c[0]->Received();

    // A client on 3739 that sends and never reads: its replies pile up until
    // the port gives up on it, while everyone else keeps being served.
    // Destination 1 gets a different source on each of the 16 levels, so
    // every interrogate of it is answered with 16 lines: the card's replies
    // fill its socket buffers after little input, whatever the build.
    const char kLevels[] = "VABCDEFGHIJKLMNO";
    for (int l = 0; l < 16; ++l) {
        char take[32];
        snprintf(take, sizeof take, ".S%c001,%03d\r", kLevels[l], l + 1);
        ASSERT_TRUE(c[0]->Send(take));
        ASSERT_TRUE(c[0]->WaitFor(std::string(".U") + kLevels[l] + "001," + (take + 7), kWaitMs)) << c[0]->Received();
    }
    std::unique_ptr<sc_test::TcpClient> deaf = std::move(c[3]);
    int rcv = 4096;
    setsockopt(deaf->Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    size_t sent = sc_test::FloodWithoutReading(deaf->Fd(), ".IVABCDEFGHIJKLMNO001\r", 8u << 20, 8000);
    EXPECT_GT(sent, 0u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c[0]->Send(".SV015,013\r"));
        EXPECT_TRUE(c[1]->WaitFor(".UV015,013\r", kWaitMs)) << c[1]->Received();
        EXPECT_TRUE(c[2]->WaitFor(".UV025,023\r", kWaitMs)) << c[2]->Received();
        ASSERT_TRUE(c[4]->Send(".SV015,014\r"));
        EXPECT_TRUE(c[0]->WaitFor(".UV015,014\r", kWaitMs)) << c[0]->Received();
    }
    // The port gives up on it by itself (nothing of it is read), and a
    // client from another address, refused while the port is held, is let
    // in. Before its sends block, the card works through what the flood put
    // in its socket buffers, which under a sanitizer on a loaded machine can
    // take seconds: hence the longer bound.
    const int kDeafWaitMs = 60000;
    std::unique_ptr<sc_test::TcpClient> p3;
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            p3.reset(new sc_test::TcpClient);
            return p3->Connect("127.0.0.1", 3739, 1000, "127.0.0.5") && p3->Send(".#01\r") &&
                   p3->WaitFor(".A\r", 200);
        },
        kDeafWaitMs));
    EXPECT_TRUE(deaf->WaitClosed(kDeafWaitMs));
    ASSERT_TRUE(p3->Send(".IV015\r"));
    EXPECT_TRUE(p3->WaitFor(".AV015,014\r", kWaitMs)) << p3->Received();
    EXPECT_TRUE(card.ctl->Running());
}

// One client asks for a rebuild every half second while another makes takes
// on 3737 (each waiting for its update). The requests are merged into at
// most one rebuild a second, none is lost, each rebuild costs the taker at
// most one lost connection, and every take sent on a connection that stays
// open is answered.
TEST(CardController, ReconfigurationRequestsEveryHalfSecondAreMerged)
{
    Card card;
    ASSERT_TRUE(card.Start());
    const int kRequests = 8;
    const char* const kShutdown = "STARTUP: Configuration Manager Shutdown";
    std::atomic<bool> asked{false};
    std::atomic<size_t> beforeLast{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread asker([&] {
        for (int i = 0; i < kRequests; ++i) {
            // The requests' own pace, not a wait for anything.
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500 * i));
            if (i == kRequests - 1)
                beforeLast = card.ctl->Count(kShutdown);
            bool acked = false;
            for (int tries = 0; tries < 20 && !acked; ++tries) {
                sc_test::TcpClient c;
                acked = c.ConnectWithin("127.0.0.1", 2500, kWaitMs, "127.0.0.2") && c.Send(".$RECONFIGURE\r") &&
                        c.WaitFor(".A\r", 2000);
            }
            EXPECT_TRUE(acked) << "request " << i;
        }
        asked = true;
    });

    // A connection that proves it is served; every one lost counts.
    int lost = 0;
    auto connect = [&] {
        for (;;) {
            std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
            if (c->ConnectWithin("127.0.0.1", 3737, kWaitMs, "127.0.0.3") && c->Send(".#01\r") &&
                c->WaitFor(".A\r", 3000))
                return c;
            if (!c->WaitClosed(0) || ++lost > 100)
                return std::unique_ptr<sc_test::TcpClient>();  // neither served nor closed: a fault
        }
    };
    std::unique_ptr<sc_test::TcpClient> taker = connect();
    int takes = 0, answered = 0, unanswered = 0;
    // Until the last request has been served and the table answers again
    // (the asker is joined below whatever happens here).
    auto servedLast = [&] { return asked && card.ctl->Count(kShutdown) > beforeLast; };
    const auto deadline = t0 + std::chrono::seconds(20);
    for (int n = 0; taker && (!servedLast() || n < 3) && std::chrono::steady_clock::now() < deadline; ++n) {
        // A take every 10 ms, as an automation system makes them.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * n));
        char take[32], update[32];
        snprintf(take, sizeof take, ".SV010,%03d\r", 1 + n % 60);
        snprintf(update, sizeof update, ".UV010,%03d\r", 1 + n % 60);
        taker->Send(take);
        ++takes;
        if (taker->WaitFor(update, 3000)) {
            ++answered;
            continue;
        }
        if (!taker->WaitClosed(0)) {
            ++unanswered;  // the connection is still open: the take was dropped
            continue;
        }
        ++lost;
        taker = connect();
        EXPECT_TRUE(taker) << "3737 neither served nor closed a connection";
    }
    asker.join();
    EXPECT_TRUE(servedLast()) << card.ctl->Output();
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() / 1000.0;
    const size_t rebuilds = card.ctl->Count(kShutdown);
    EXPECT_EQ(0, unanswered) << takes << " takes";
    EXPECT_GE(rebuilds, 2u);
    EXPECT_LT(rebuilds, static_cast<size_t>(kRequests)) << "requests merged";
    EXPECT_LE(static_cast<double>(rebuilds), seconds + 1) << "at most one rebuild a second";
    EXPECT_LE(static_cast<size_t>(lost), rebuilds) << "at most one lost connection per rebuild";
    EXPECT_GT(answered, takes / 2);
}

// The ports kept for the web panel and the Ember+ provider serve this
// machine alone, also after a reconfiguration; a peer from elsewhere is
// closed at accept with a line saying why, and the automation ports serve it.
TEST(CardController, PortsKeptForThisMachineRefuseOtherPeers)
{
    Card card;
    ASSERT_TRUE(card.Start());
    for (int round = 0; round < 2; ++round) {
        for (uint16_t port : {3739, 3740}) {
            SCOPED_TRACE(port);
            sc_test::TcpClient stranger;
            ASSERT_TRUE(stranger.ConnectWithin("127.0.0.1", port, kWaitMs, "127.0.0.2"));
            EXPECT_TRUE(stranger.Send(".SV020,009\r"));
            EXPECT_TRUE(stranger.WaitClosed(kWaitMs));
            EXPECT_EQ("", stranger.Received());
            EXPECT_TRUE(card.ctl->WaitFor("Port " + std::to_string(port) +
                                              ": connection from 127.0.0.2 closed: the port serves only 127.0.0.1",
                                          kWaitMs))
                << card.ctl->Output();
            auto local = Client(port);
            ASSERT_TRUE(local->Send(".IV020\r"));
            EXPECT_TRUE(local->WaitFor(".AV020,1\r", kWaitMs)) << local->Received();  // the stranger's take did nothing
        }
        auto automation = Client(3737, "127.0.0.2");
        if (round == 0) {
            ASSERT_TRUE(automation->Send(".$RECONFIGURE\r"));
            ASSERT_TRUE(automation->WaitFor(".A\r", kWaitMs));
            ASSERT_TRUE(card.ctl->WaitFor("STARTUP: ConfigManager.Configure", kWaitMs));
            ASSERT_TRUE(card.ctl->WaitFor("Protocol Manager - Start requested", kWaitMs));
        }
    }
}

TEST(CardController, TheFramesRouterFollowsTheTable)
{
    // In controller mode the table changes at once and the router is told
    // to follow.
    auto sim = StartRoutersim();
    Card card;
    ASSERT_TRUE(card.Start());
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    auto a = Client(2500);
    ASSERT_TRUE(a->Send(".SV015,013\r"));
    EXPECT_TRUE(a->WaitFor(".UV015,013\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(sim->WaitFor("routersim: take L", kWaitMs)) << sim->Output();
    EXPECT_TRUE(sim->WaitFor(" O15 I13\n", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WriteStdin("dump 15\n"));
    EXPECT_TRUE(sim->WaitFor("routersim: dump O15 1=13 ", kWaitMs)) << sim->Output();
    ASSERT_TRUE(a->Send(".IV015\r"));
    EXPECT_TRUE(a->WaitFor(".AV015,013\r", kWaitMs)) << a->Received();
}

// ------------------------------------------------------------ bridge mode

TEST(CardBridge, TakeReachesTheRouterAndTheTableFollowsItsConfirmation)
{
    auto sim = StartRoutersim();
    Card card("bridge");
    ASSERT_TRUE(card.Start());
    // The link's first connection brings a refresh of the router's outputs.
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WaitFor("routersim: interrogate L", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WaitFor(" O64\n", kWaitMs)) << sim->Output();  // the last output refreshed
    auto a = Client(2500);
    auto p2 = Client(3738);

    // Video triggers the embedded audio pair: levels 1 to 3 at the router.
    ASSERT_TRUE(a->Send(".SV015,013\r"));
    // Its confirmation may report the three levels together or apart.
    EXPECT_TRUE(sim->WaitFor("routersim: take L0007 O15 I13", kWaitMs)) << sim->Output();
    EXPECT_TRUE(a->WaitFor("015,013\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p2->WaitFor("025,023\r", kWaitMs)) << p2->Received();
    ASSERT_TRUE(a->Send(".IVAB015\r"));
    EXPECT_TRUE(a->WaitFor(".AVAB015,013\r", kWaitMs)) << a->Received();

    // A change made at the router reaches the table and the ports.
    ASSERT_TRUE(sim->WriteStdin("take 4 20 9\n"));
    EXPECT_TRUE(a->WaitFor(".UB020,009\r", kWaitMs)) << a->Received();
}

std::string MapLine(const char* kind, int logical, int physical)
{
    // One line of the router map: a destination or source on levels 1 to 4.
    const bool dst = std::string(kind) == "Dst";
    std::string line = "  obj " + std::string(kind) + "(" + std::to_string(logical) + ") {";
    for (int l = 1; l <= 4; ++l)
        line += std::string(" obj ") + (dst ? "LevelOutput(" : "LevelInput(") + std::to_string(l) + ") { " +
                (dst ? "OutputNumber = " : "InputNumber = ") + std::to_string(physical) + " }";
    return line + " }";
}

TEST(CardBridge, TakeIsTranslatedThroughTheRouterMap)
{
    auto sim = StartRoutersim();
    Card card("bridge");
    // Destinations 15 and 40 swap their outputs, sources 13 and 50 their inputs.
    card.ReplaceLine("router01.kesl", "obj Dst(15) {", MapLine("Dst", 15, 40));
    card.ReplaceLine("router01.kesl", "obj Dst(40) {", MapLine("Dst", 40, 15));
    card.ReplaceLine("router01.kesl", "obj Src(13) {", MapLine("Src", 13, 50));
    card.ReplaceLine("router01.kesl", "obj Src(50) {", MapLine("Src", 50, 13));
    ASSERT_TRUE(card.Start());
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WaitFor(" O64\n", kWaitMs)) << sim->Output();
    auto a = Client(2500);

    ASSERT_TRUE(a->Send(".SV015,013\r"));
    EXPECT_TRUE(sim->WaitFor("routersim: take L0007 O40 I50", kWaitMs)) << sim->Output();
    EXPECT_TRUE(a->WaitFor("015,013\r", kWaitMs)) << a->Received();
    ASSERT_TRUE(sim->WriteStdin("dump 40\n"));
    EXPECT_TRUE(sim->WaitFor("routersim: dump O40 1=50 2=50 3=50 4=1 ", kWaitMs)) << sim->Output();
    // The router's own change on output 15 is destination 40's, from input 13
    // that is source 50.
    ASSERT_TRUE(sim->WriteStdin("take 1 15 13\n"));
    EXPECT_TRUE(a->WaitFor(".UV040,050\r", kWaitMs)) << a->Received();
}

TEST(CardBridge, NothingChangesWithoutTheRoutersConfirmation)
{
    auto sim = StartRoutersim({"--silent"});
    Card card("bridge");
    ASSERT_TRUE(card.Start());
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    auto a = Client(2500);
    auto p1 = Client(3737);

    ASSERT_TRUE(a->Send(".SV015,013\r"));
    EXPECT_TRUE(sim->WaitFor("routersim: take L0007 O15 I13", kWaitMs)) << sim->Output();
    EXPECT_FALSE(a->WaitFor("015,013\r", kQuietMs)) << a->Received();
    EXPECT_FALSE(p1->WaitFor("015,013\r", kQuietMs)) << p1->Received();
    size_t mark = a->Received().size();
    ASSERT_TRUE(a->Send(".IV015\r"));
    ASSERT_TRUE(a->WaitFor(".AV015,", kWaitMs)) << a->Received();
    ASSERT_TRUE(a->WaitFor("\r", kWaitMs));
    EXPECT_EQ(std::string::npos, Since(*a, mark).find(",013")) << Since(*a, mark);
}

TEST(CardBridge, RouterRestartIsFollowedByReconnectionAndRefresh)
{
    auto sim = StartRoutersim();
    Card card("bridge");
    ASSERT_TRUE(card.Start());
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WaitFor("routersim: interrogate L", kWaitMs)) << sim->Output();
    ASSERT_TRUE(sim->WaitFor(" O64\n", kWaitMs)) << sim->Output();  // the last output refreshed
    auto a = Client(2500);
    ASSERT_TRUE(a->Send(".SV015,013\r"));
    ASSERT_TRUE(a->WaitFor("015,013\r", kWaitMs)) << a->Received();

    // The router restarts with every output on input 1.
    sim->Stop();
    sim = StartRoutersim();
    EXPECT_TRUE(sim->WaitFor("routersim: connection", kWaitMs)) << sim->Output();
    EXPECT_TRUE(sim->WaitFor("routersim: interrogate L", kWaitMs)) << sim->Output();
    EXPECT_TRUE(sim->WaitFor(" O64\n", kWaitMs)) << sim->Output();
    EXPECT_TRUE(a->WaitFor("015,001\r", kWaitMs)) << a->Received();

    // And it is driven again.
    ASSERT_TRUE(a->Send(".SV016,012\r"));
    EXPECT_TRUE(sim->WaitFor("routersim: take L0007 O16 I12", kWaitMs)) << sim->Output();
    EXPECT_TRUE(a->WaitFor("016,012\r", kWaitMs)) << a->Received();
}

// The router link's far end played by the test: a listener on 2003 that
// accepts the controller's connection, so the router side can send what
// routersim never would.
class FakeRouter {
public:
    ~FakeRouter()
    {
        if (m_conn >= 0)
            close(m_conn);
        if (m_listen >= 0)
            close(m_listen);
    }
    bool Listen()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(2003);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               listen(m_listen, 1) == 0;
    }
    bool Accept(int timeoutMs)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        m_conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    bool Send(const std::string& s) { return send(m_conn, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }

private:
    int m_listen = -1;
    int m_conn = -1;
};

TEST(CardBridge, BadInputFromTheRouterChangesNothingElse)
{
    FakeRouter router;
    ASSERT_TRUE(router.Listen());
    Card card("bridge");
    ASSERT_TRUE(card.Start());
    ASSERT_TRUE(router.Accept(kWaitMs));
    auto a = Client(2500);
    auto p1 = Client(3737);

    const std::string bad[] = {"garbage\r", "\r", std::string("\x00\xff\x80\r", 4), "." + std::string(5000, 'U') + "\r",
                               ".UV999,001\r", ".UV015,999\r", ".UV000,001\r", ".UV065,001\r", ".UV015,065\r",
                               ".UV015,99999\r", ".AV999,001\r", ".BA999,255\r", ".UV015\r"};
    size_t mark = a->Received().size();
    for (const std::string& b : bad)
        ASSERT_TRUE(router.Send(b));
    // A sound update after them goes through, and nothing else did.
    ASSERT_TRUE(router.Send(".UV016,012\r"));
    EXPECT_TRUE(a->WaitFor(".UV016,012\r", kWaitMs)) << a->Received();
    EXPECT_TRUE(p1->WaitFor(".UV016,012\r", kWaitMs)) << p1->Received();
    EXPECT_EQ(".UV016,012\r", Since(*a, mark).substr(Since(*a, mark).find(".U"))) << Since(*a, mark);
    ASSERT_TRUE(a->Send(".IV015\r"));
    EXPECT_TRUE(a->WaitFor(".AV015,", kWaitMs));
    EXPECT_TRUE(card.ctl->Running());
}

}  // namespace
