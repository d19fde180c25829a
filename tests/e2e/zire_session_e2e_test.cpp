// switchctl's Zirodo-Zire server against zzsim panels that keep their
// numbering across off polls, as the data layer's rules let a device do:
// whatever glitch ends a session, the next contact starts a new one; failing
// devices never starve the others of their off polls; silent devices never
// hold up the updates of the ones that answer; a device past the 128 is
// refused with a line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/zire/zire_fixtures.h"
#include "tests/e2e/zire_card.h"
#include "tests/support/harness.h"

using namespace zire_test;

namespace {

// A socket on the device's address but another port: the card knows its
// peers by address alone, so what it sends passes for the device's.
class Spoofer {
public:
    explicit Spoofer(const char* addr)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Spoofer() { close(m_fd); }
    bool Send(const Bytes& b)
    {
        sockaddr_in card{};
        card.sin_family = AF_INET;
        card.sin_port = htons(kUdpPort);
        inet_pton(AF_INET, "127.0.0.1", &card.sin_addr);
        return m_bound && sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&card), sizeof card) ==
                              static_cast<ssize_t>(b.size());
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

struct Session {
    sc_test::Child& zz;
    sc_test::Child& sc;
};

// One glitch that used to lock a device out for good: the card's next
// session began with a number 0 that the device, holding 0 as the last
// number it took, dropped as a repeat, every 4 s for ever.
struct Glitch {
    const char* name;
    // zzsim commands before the card starts (faults of the first contact).
    std::vector<std::string> first;
    // What the test does once zzsim has printed after (none: nothing).
    const char* after;
    std::function<bool(Session&)> act;
    // The zzsim line that shows the glitch happened (none: the act did).
    const char* witness;
    // From it to the panel taking updates again: a new session at the next
    // off poll (every 20 ms here), its download and its first on poll take
    // well under a second. (Locked out, the card's query time-out alone is
    // 3 s, after which the device dropped the next query again.)
    int recoverMs;
};

void PrintTo(const Glitch& g, std::ostream* os)
{
    *os << g.name;
}

bool Command(Session& s, const std::string& line, const std::string& echo)
{
    return s.zz.WriteStdin(line + "\n") && s.zz.WaitFor(echo, kWaitMs);
}

const Glitch kGlitches[] = {
    {"DuplicatedPlainYAtAnOffPoll", {"dupy 1"}, nullptr, nullptr, "answered the off poll twice", 2500},
    // (the card's 3 s query time-out first)
    {"FirstQueryUnanswered", {"query 1 none"}, nullptr, nullptr, "query unanswered", 5500},
    {"FirstQueryAnsweredWrongly", {"query 1 wrong"}, nullptr, nullptr, "query answered wrongly", 2500},
    {"FirstQueryRefused", {"query 1 refuse"}, nullptr, nullptr, "query refused", 2500},
    // Silent until its channel gave up (about 4 s): it takes the card's new
    // number 0 and answers, and the card takes it offline at that answer.
    {"SilentWhileOnlineUntilItsChannelGaveUp", {}, "127.0.0.2 online",
     [](Session& s) { return Command(s, "mute 1 until-restart", "127.0.0.2 muted"); }, "unmuted by O 0", 2500},
    {"RestartedAndRefusingOnPolls", {}, "127.0.0.2 online",
     [](Session& s) { return Command(s, "restart 1 refuse", "restarted"); }, "refused O", 2500},
    // While the device thinks over its query, a refusal from its address.
    {"DatagramSpoofedFromItsAddress", {"query 1 none"}, "query unanswered",
     [](Session&) { return Spoofer("127.0.0.2").Send(Hex("00 00 00 00 00 6E 00 00")); }, nullptr, 2500},
    // While the device hears nothing, an acknowledgement of a number the card
    // has not sent yet: taken for the message in flight, that message was
    // lost, the device then saw a gap, the channel gave up.
    {"AcknowledgementOfANumberNotYetSent", {}, "127.0.0.2 online",
     [](Session& s) {
         return Command(s, "mute 1", "muted") && Command(s, "forge-ack 1 5", "will forge") &&
                s.zz.WaitFor("forged ack", kWaitMs) && Command(s, "unmute 1", "unmuted");
     },
     "forged ack", 2500},
};

class ZireSession : public ::testing::TestWithParam<Glitch> {};

TEST_P(ZireSession, TheNextContactStartsANewSession)
{
    const Glitch& g = GetParam();
    sc_test::CardRoot root;
    root.WriteFile(kLive + "system00.kesl", SystemFile(1));
    sc_test::Child zz, sc;
    sc_test::Child::Options in;
    in.pipeStdin = true;
    // zzsim first, so the first contact's faults are set before the card's
    // first off poll.
    ASSERT_TRUE(zz.Start(sc_test::BinPath("zzsim"), ZzsimArgs("127.0.0.2", 1, "1", "", {"--keep-numbering"}), in));
    ASSERT_TRUE(zz.WaitFor("ready", kWaitMs)) << zz.Output();
    Session s{zz, sc};
    for (const std::string& c : g.first)
        ASSERT_TRUE(Command(s, c, "127.0.0.2 ")) << zz.Output();
    ASSERT_TRUE(StartCard(root, sc, SystemFile(1), FileOf(1200), {"--zire-offpoll-ms", "20"})) << sc.Output();
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    if (g.after != nullptr) {
        ASSERT_TRUE(zz.WaitFor(g.after, kWaitMs)) << zz.Output();
        ASSERT_TRUE(g.act(s)) << zz.Output();
    }
    if (g.witness != nullptr) {
        ASSERT_TRUE(sc_test::Eventually([&] { return zz.Count(g.witness) > 0; }, kWaitMs)) << zz.Output();
    }
    const auto glitch = std::chrono::steady_clock::now();
    // Online again (or still): takes on 2500 reach the panel (the first ones
    // may come while it is still offline), and the device manager has it
    // online.
    int src = 2, reached = 0;
    const auto end = glitch + std::chrono::milliseconds(g.recoverMs);
    while (reached < 2 && std::chrono::steady_clock::now() < end) {
        char take[32], seen[64];
        snprintf(take, sizeof take, ".SV001,%03d\r", src);
        snprintf(seen, sizeof seen, "127.0.0.2 got .UV001,%03d", src);
        src = src == 60 ? 2 : src + 1;
        ASSERT_TRUE(ctl.Send(take));
        reached = zz.WaitFor(seen, 200) ? reached + 1 : 0;
    }
    ASSERT_EQ(reached, 2) << zz.Output().substr(zz.Output().size() > 3000 ? zz.Output().size() - 3000 : 0);
    EXPECT_TRUE(ctl.Send(".#45,21\r") && ctl.WaitFor(".A21,01\r", kWaitMs)) << ctl.Received();
    EXPECT_TRUE(sc.Running());
}

INSTANTIATE_TEST_SUITE_P(Glitches, ZireSession, ::testing::ValuesIn(kGlitches),
                         [](const ::testing::TestParamInfo<Glitch>& i) { return std::string(i.param.name); });

// Five silent devices and one that refuses the third block of its file
// every time: the failing one used to come straight back after the off-poll
// cursor and get every poll. The five, once they answer, come online within
// a few rounds of the off polls.
TEST(ZireOffPolls, OneFailingDeviceStarvesNoOther)
{
    sc_test::CardRoot root;
    sc_test::Child zz, sc;
    sc_test::Child::Options in;
    in.pipeStdin = true;
    ASSERT_TRUE(zz.Start(sc_test::BinPath("zzsim"), ZzsimArgs("127.0.0.2", 6, "", ""), in));
    ASSERT_TRUE(zz.WaitFor("ready", kWaitMs));
    Session s{zz, sc};
    ASSERT_TRUE(Command(s, "refuse-block 1 3", "refuses block 3"));
    for (int p = 2; p <= 6; ++p)
        ASSERT_TRUE(Command(s, "mute " + std::to_string(p), "muted"));
    ASSERT_TRUE(StartCard(root, sc, SystemFile(6), FileOf(1200), {"--zire-offpoll-ms", "20"})) << sc.Output();
    // The failing device goes round a few times.
    ASSERT_TRUE(sc_test::Eventually([&] { return zz.Count("127.0.0.2 block 3 refused") >= 5; }, kWaitMs))
        << zz.Output();
    for (int p = 2; p <= 6; ++p)
        ASSERT_TRUE(Command(s, "unmute " + std::to_string(p), "unmuted"));
    // Six offline devices at 20 ms a poll: every one has its turn within
    // 120 ms; a bound of seconds leaves room for a loaded machine.
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            for (int p = 3; p <= 7; ++p)
                if (zz.Count("127.0.0." + std::to_string(p) + " online") == 0)
                    return false;
            return true;
        },
        5000))
        << zz.Output().substr(zz.Output().size() > 3000 ? zz.Output().size() - 3000 : 0);
    EXPECT_TRUE(sc.Running());
}

// 128 panels online, then 96 of them silent while takes on one destination
// come every 20 ms: the 32 that answer get updates all along. (The silent
// ones used to fill every transmit item within half a second, and the
// others then got nothing for 2 s.)
TEST(ZireSilentDevices, NinetySixSilentNeverHoldUpThirtyTwoThatAnswer)
{
    const int kPanels = 128, kSilent = 96, kTakes = 150;
    sc_test::CardRoot root;
    sc_test::Child zz, sc;
    ASSERT_TRUE(StartCard(root, sc, SystemFile(kPanels, "", 1), FileOf(100), {"--zire-offpoll-ms", "5"}))
        << sc.Output();
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    ASSERT_TRUE(ctl.Send(".SV001,001\r") && ctl.WaitFor(".UV001,001\r", kWaitMs));
    sc_test::Child::Options in;
    in.pipeStdin = true;
    ASSERT_TRUE(zz.Start(sc_test::BinPath("zzsim"), ZzsimArgs("127.0.0.2", kPanels, "1", ""), in));
    ASSERT_TRUE(sc_test::Eventually([&] { return zz.Count(" watching all") == static_cast<size_t>(kPanels); }, 30000))
        << zz.Count(" online") << " online";
    std::string mute;
    for (int p = kPanels - kSilent + 1; p <= kPanels; ++p)
        mute += "mute " + std::to_string(p) + "\n";
    ASSERT_TRUE(zz.WriteStdin(mute));
    ASSERT_TRUE(sc_test::Eventually([&] { return zz.Count(" muted") == static_cast<size_t>(kSilent); }, kWaitMs));
    const size_t from = zz.Output().size();
    const auto start = std::chrono::steady_clock::now();
    // Sources 2 to 60 over and over, the last take 63: its update is the
    // only one of that source.
    for (int k = 0; k < kTakes; ++k) {
        char take[32];
        snprintf(take, sizeof take, ".SV001,%03d\r", k == kTakes - 1 ? 63 : 2 + k % 59);
        ASSERT_TRUE(ctl.Send(take));
        std::this_thread::sleep_until(start + std::chrono::milliseconds((k + 1) * 20));  // the load's pace
    }
    // The last take reaches every answering panel.
    char last[32];
    snprintf(last, sizeof last, "got .UV001,%03d", 63);
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            std::istringstream lines(zz.Output().substr(from));
            std::string line;
            int n = 0;
            while (std::getline(lines, line))
                n += line.find(last) != std::string::npos ? 1 : 0;
            return n == kPanels - kSilent;
        },
        kWaitMs))
        << zz.Output().substr(zz.Output().size() > 6000 ? zz.Output().size() - 6000 : 0);
    // At each answering panel, the kernel's receive times of the updates
    // never leave a gap near a second while takes came every 20 ms.
    std::map<std::string, std::vector<double>> at;
    std::istringstream lines(zz.Output().substr(from));
    std::string line;
    while (std::getline(lines, line)) {
        char ip[32];
        double t = 0;
        const size_t g = line.find(" got .UV001,");
        const size_t a = line.rfind(" at ");
        if (g == std::string::npos || a == std::string::npos || sscanf(line.c_str(), "zzsim: %31s", ip) != 1)
            continue;
        t = atof(line.c_str() + a + 4);
        at[ip].push_back(t);
    }
    EXPECT_EQ(at.size(), static_cast<size_t>(kPanels - kSilent));
    double worst = 0;
    std::string who;
    for (auto& e : at) {
        for (size_t i = 1; i < e.second.size(); ++i) {
            if (e.second[i] - e.second[i - 1] > worst) {
                worst = e.second[i] - e.second[i - 1];
                who = e.first;
            }
        }
    }
    EXPECT_LT(worst, 0.5) << who;
    EXPECT_TRUE(sc.Running());
}

// A device past the 128 records, and one on an address already taken, are
// refused each with a line of its own.
TEST(ZireDevices, ARefusedDeviceGetsALine)
{
    std::ostringstream sys;
    sys << "object ConfigSettings() { systemMode = sc }\n"
           "object KnownPorts() { obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = "
        << kUdpPort << " } }\nobject KnownDevices() {\n";
    for (int i = 0; i < 130; ++i)
        sys << "  obj Device(" << i + 1 << ") { deviceType = Panel deviceVebus = " << i + 1
            << " deviceProtocol = ZIRODOZIRE deviceIp = \"10.0.0." << (i == 1 ? 1 : 1 + i) << "\" deviceConfig = \"zz.bin\" }\n";
    sys << "}\n";
    sc_test::CardRoot root;
    sc_test::Child sc;
    ASSERT_TRUE(StartCard(root, sc, sys.str(), FileOf(10))) << sc.Output();
    EXPECT_TRUE(sc.WaitFor("Could not add Zirodozire device 2: address 10.0.0.1 already in use", kWaitMs))
        << sc.Output();
    EXPECT_TRUE(sc.WaitFor("Could not add Zirodozire device 82: all 128 in use", kWaitMs)) << sc.Output();
    EXPECT_EQ(sc.Count("attached to Zirodozire protocol"), 128u);
}

}  // namespace
