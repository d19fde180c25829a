// switchctl with a Zirodo-Zire port on UDP 4040 in controller mode. The
// first test plays the device at 127.0.0.2 itself on a raw socket and checks
// the card's datagrams byte for byte and their timing; the others run zzsim
// panels and drive the card through its Zelnor port 2500.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/zire/zire_fixtures.h"
#include "tests/e2e/zire_card.h"
#include "tests/support/harness.h"

using namespace zire_test;

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The device's end: a socket on its own address and the card's port.
class RawDevice {
public:
    struct Rx {
        int64_t At;
        Bytes Data;
    };
    explicit RawDevice(const char* addr)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kUdpPort);
        inet_pton(AF_INET, addr, &a.sin_addr);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        m_card.sin_family = AF_INET;
        m_card.sin_port = htons(kUdpPort);
        inet_pton(AF_INET, "127.0.0.1", &m_card.sin_addr);
    }
    ~RawDevice() { close(m_fd); }
    bool Bound() const { return m_bound; }
    void Send(const Bytes& b)
    {
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&m_card), sizeof m_card);
    }
    // The next datagram within timeoutMs.
    bool Next(Rx* out, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        unsigned char buf[2048];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        out->At = NowMs();
        out->Data.assign(buf, buf + n);
        return true;
    }
    // Skips datagrams until one equals want.
    bool WaitFor(const Bytes& want, int timeoutMs, Rx* got = nullptr)
    {
        const int64_t end = NowMs() + timeoutMs;
        Rx r;
        while (NowMs() < end) {
            if (!Next(&r, static_cast<int>(end - NowMs())))
                return false;
            if (r.Data == want) {
                if (got != nullptr)
                    *got = r;
                return true;
            }
            m_skipped.push_back(ToHex(r.Data, 16));
        }
        return false;
    }
    std::string Skipped() const
    {
        std::string s;
        for (auto& x : m_skipped)
            s += x + "\n";
        return s;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    sockaddr_in m_card{};
    std::vector<std::string> m_skipped;
};

// Sends a line on 2500 and waits for the answer text.
bool Ask(sc_test::TcpClient& c, const std::string& line, const std::string& answer)
{
    return c.Send(line) && c.WaitFor(answer, kWaitMs);
}

TEST(ZireCard, OneDeviceQueriedDownloadedPolledMutedAndReleased)
{
    RawDevice dev("127.0.0.2");
    ASSERT_TRUE(dev.Bound());
    sc_test::CardRoot root;
    sc_test::Child sc;
    const std::string file = FileOf(1200);
    ASSERT_TRUE(StartCard(root, sc, SystemFile(1), file)) << sc.Output();
    EXPECT_TRUE(sc.WaitFor("Device - Device 21 attached to Zirodozire protocol", kWaitMs)) << sc.Output();
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs));

    // Off poll, a plain "y", the query.
    RawDevice::Rx r;
    ASSERT_TRUE(dev.WaitFor(Hex("00 00 00 00 00 4E 00 00"), kWaitMs)) << dev.Skipped();
    dev.Send(Hex("00 00 00 00 00 79 00 00"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    ASSERT_EQ(ToHex(r.Data), ToHex(Hex("01 00 00 00 00 50 00 00")));
    // The query response brings the file in three blocks, each after the
    // device's numbered "y".
    dev.Send(Hex("01 00 00 00 00 52 00 03 37 00 01"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    EXPECT_EQ(r.Data, Concat(Hex("01 01 00 00 00 42 01 FA 01 00 02 00 00 80"), Bytes(file.begin(), file.begin() + 500)));
    dev.Send(Hex("01 01 01 00 00 79 00 00"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    EXPECT_EQ(r.Data, Concat(Hex("01 02 01 00 00 42 01 FA 01 00 02 00 00 01"),
                             Bytes(file.begin() + 500, file.begin() + 1000)));
    dev.Send(Hex("01 02 02 00 00 79 00 00"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    EXPECT_EQ(r.Data, Concat(Hex("01 03 02 00 00 42 00 CE 01 00 02 00 00 42"), Bytes(file.begin() + 1000, file.end())));
    dev.Send(Hex("01 03 03 00 00 79 00 00"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    EXPECT_EQ(ToHex(r.Data), ToHex(Hex("01 00 03 00 00")));

    // Online: on polls every 500 ms, and the device manager knows it.
    RawDevice::Rx p1, p2;
    ASSERT_TRUE(dev.Next(&p1, kWaitMs));
    EXPECT_EQ(ToHex(p1.Data), ToHex(Hex("01 04 03 00 00 4F 00 00")));
    dev.Send(Hex("01 04 04 00 00 79 00 00"));
    ASSERT_TRUE(dev.Next(&r, kWaitMs));
    EXPECT_EQ(ToHex(r.Data), ToHex(Hex("01 00 04 00 00")));  // the "y" acknowledged
    ASSERT_TRUE(dev.Next(&p2, kWaitMs));
    EXPECT_EQ(ToHex(p2.Data), ToHex(Hex("01 05 04 00 00 4F 00 00")));
    EXPECT_NEAR(static_cast<double>(p2.At - p1.At), 500.0, 150.0);
    dev.Send(Hex("01 05 05 00 00 79 00 00"));
    EXPECT_TRUE(Ask(ctl, ".#45,21\r", ".A21,01\r")) << ctl.Received();

    // Muted: the next on poll is sent 11 times about 320 ms apart, and 5 s
    // after its last message the device is offline and polled off.
    const int64_t lastAnswer = NowMs();
    std::vector<int64_t> sends;
    Bytes onPoll;
    while (sends.size() < 12) {
        if (!dev.Next(&r, 6000))
            break;
        if (r.Data.size() == 8 && r.Data[5] == 'O') {
            if (onPoll.empty())
                onPoll = r.Data;
            if (r.Data == onPoll)
                sends.push_back(r.At);
            else
                break;  // the channel was reset: a new on poll
        } else if (r.Data == Hex("00 00 00 00 00 4E 00 00")) {
            break;
        }
    }
    ASSERT_EQ(sends.size(), 11u) << ToHex(onPoll);
    EXPECT_EQ(ToHex(onPoll), ToHex(Hex("01 06 05 00 00 4F 00 00")));
    for (size_t i = 1; i < sends.size(); ++i)
        EXPECT_NEAR(static_cast<double>(sends[i] - sends[i - 1]), 320.0, 120.0) << i;
    ASSERT_TRUE(dev.WaitFor(Hex("00 00 00 00 00 4E 00 00"), 4000)) << dev.Skipped();
    const int64_t offline = NowMs() - lastAnswer;
    // The card counts whole milliseconds of its own clock from when it read
    // the answer: a millisecond of rounding between the two clocks.
    EXPECT_GE(offline, 4990);
    EXPECT_LE(offline, 7000);
    EXPECT_TRUE(Ask(ctl, ".#45,21\r", ".A21,02\r")) << ctl.Received();
    // After its "y" the query starts over from number 0.
    dev.Send(Hex("00 00 00 00 00 79 00 00"));
    ASSERT_TRUE(dev.WaitFor(Hex("01 00 00 00 00 50 00 00"), 2000)) << dev.Skipped();

    // Released control: every device offline, no polls.
    ASSERT_TRUE(Ask(ctl, ".$RELEASECONTROL\r", ".A\r")) << ctl.Received();
    RawDevice::Rx late;
    const int64_t quietFrom = NowMs() + 200;  // what was already on its way
    bool polled = false;
    while (dev.Next(&late, 1500)) {
        if (late.At > quietFrom)
            polled = true;
    }
    EXPECT_FALSE(polled) << ToHex(late.Data);
    EXPECT_TRUE(sc.Running());
    if (HasFailure())
        ADD_FAILURE() << sc.Output();
}

std::string Zzsim(const std::string& first, int panels, const std::string& watch, const std::string& files,
                  std::vector<std::string>* pArgs, bool quiet = false)
{
    *pArgs = ZzsimArgs(first, panels, watch, files);
    if (quiet)
        pArgs->push_back("--quiet");
    return sc_test::BinPath("zzsim");
}

const char* kSalvos =
    "object KnownSalvos() {\n"
    "  obj Salvo(1) { obj SalvoXpt(1) { salvoXptSrc = 20 salvoXptDest = 21 salvoXptLevels = V } }\n"
    "  obj Salvo(3) { obj SalvoXpt(1) { salvoXptSrc = 9 salvoXptDest = 10 salvoXptLevels = V } }\n"
    "}\n";

TEST(ZireCard, PanelsInterrogateTakeLockAndFireSalvosAsZelnorText)
{
    sc_test::CardRoot root;
    sc_test::Child sc;
    const std::string file = FileOf(1200);
    ASSERT_TRUE(StartCard(root, sc, SystemFile(2, kSalvos), file)) << sc.Output();
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    ASSERT_TRUE(Ask(ctl, ".SV006,011\r", ".UV006,011\r")) << ctl.Received();

    // Panel .2 watches destination 6, panel .3 nothing.
    root.WriteFile("zz/.keep", "");
    const std::string files = root.Path() + "/zz";
    std::vector<std::string> argsA, argsB;
    sc_test::Child a, b;
    sc_test::Child::Options in;
    in.pipeStdin = true;
    ASSERT_TRUE(a.Start(Zzsim("127.0.0.2", 1, "6", files, &argsA), argsA, in));
    ASSERT_TRUE(b.Start(Zzsim("127.0.0.3", 1, "", files, &argsB), argsB, in));
    ASSERT_TRUE(a.WaitFor("127.0.0.2 online", kWaitMs)) << a.Output() << sc.Output();
    ASSERT_TRUE(b.WaitFor("127.0.0.3 online", kWaitMs)) << b.Output();
    std::string saved;
    ASSERT_TRUE(root.ReadFile("zz/127.0.0.2.bin", &saved));
    EXPECT_TRUE(saved == file);
    // The interrogate is answered to the asking panel alone.
    ASSERT_TRUE(a.WaitFor("127.0.0.2 got .AV006,011", kWaitMs)) << a.Output();
    EXPECT_TRUE(b.QuietFor("got", 300)) << b.Output();

    // A change on the watched destination reaches every online panel; one
    // nobody interrogated reaches none.
    ASSERT_TRUE(Ask(ctl, ".SV006,012\r", ".UV006,012\r"));
    EXPECT_TRUE(a.WaitFor("127.0.0.2 got .UV006,012", kWaitMs)) << a.Output();
    EXPECT_TRUE(b.WaitFor("127.0.0.3 got .UV006,012", kWaitMs)) << b.Output();
    ASSERT_TRUE(Ask(ctl, ".SV007,003\r", ".UV007,003\r"));
    EXPECT_TRUE(a.QuietFor("got", 300)) << a.Output();
    EXPECT_TRUE(b.QuietFor("got", 50)) << b.Output();

    // Takes, locks and salvos from a panel.
    ASSERT_TRUE(a.WriteStdin("take 1 V 8 4\n"));
    EXPECT_TRUE(ctl.WaitFor(".UV008,004\r", kWaitMs)) << ctl.Received();
    ASSERT_TRUE(a.WriteStdin("lock 1 5\n"));
    ASSERT_TRUE(sc_test::Eventually([&] { return ctl.Send(".BI005\r") && ctl.WaitFor(".BA005,255\r", 200); }, kWaitMs))
        << ctl.Received();
    ASSERT_TRUE(a.WriteStdin("salvo 1 0\n"));
    ASSERT_TRUE(a.WriteStdin("salvo 1 3\n"));
    EXPECT_TRUE(ctl.WaitFor(".UV010,009\r", kWaitMs)) << ctl.Received();
    EXPECT_EQ(ctl.Received().find(".UV021,020"), std::string::npos) << ctl.Received();
    EXPECT_TRUE(sc.Running());
    if (HasFailure())
        ADD_FAILURE() << sc.Output();
}

// 128 panels online, 2000 takes on 2500 at 100 a second: every panel ends
// with the table's source on each destination it watches, having seen no
// update twice or out of order (the update queue may merge some); a 129th
// device is refused, and after a reconfiguration nothing is left lent out.
TEST(ZireSoak, HundredTwentyEightPanelsFollowTwoThousandTakes)
{
    const int kPanels = 128, kDests = 32, kTakes = 2000;
    std::ostringstream sys;
    sys << "object ConfigSettings() { systemMode = sc }\n"
           "object KnownPorts() { obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = "
        << kUdpPort << " } }\nobject KnownDevices() {\n";
    for (int i = 0; i <= kPanels; ++i)
        sys << "  obj Device(" << i + 1 << ") { deviceType = Panel deviceVebus = " << i + 1
            << " deviceInterface = UDP deviceInterfaceId = " << kUdpPort << " deviceIp = \"127.0.0." << 2 + i
            << "\" deviceConfig = \"zz.bin\" }\n";
    sys << "}\n";
    sc_test::CardRoot root;
    root.WriteFile(kLive + "system00.kesl", sys.str());
    root.WriteFile(kLive + "zz.bin", FileOf(100));
    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path(), "--zire-offpoll-ms", "5"}));
    ASSERT_TRUE(sc.WaitFor("Failed to AttachDeviceToProtocol", kWaitMs)) << sc.Output();
    EXPECT_EQ(sc.Count("attached to Zirodozire protocol"), static_cast<size_t>(kPanels));

    // Every watched destination has a route to interrogate: source 1.
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    std::string watch;
    for (int d = 1; d <= kDests; ++d) {
        watch += (d > 1 ? "," : "") + std::to_string(d);
        char t[32], u[32];
        snprintf(t, sizeof t, ".SV%03d,001\r", d);
        snprintf(u, sizeof u, ".UV%03d,001\r", d);
        ASSERT_TRUE(Ask(ctl, t, u)) << ctl.Received();
    }
    root.WriteFile("zz/.keep", "");
    std::vector<std::string> args;
    sc_test::Child zz;
    sc_test::Child::Options in;
    in.pipeStdin = true;
    ASSERT_TRUE(zz.Start(Zzsim("127.0.0.2", kPanels + 1, watch, root.Path() + "/zz", &args, true), args, in));
    ASSERT_TRUE(sc_test::Eventually([&] { return zz.Count(" watching all") == static_cast<size_t>(kPanels); }, 30000))
        << zz.Count(" online") << " online\n" << zz.Output().substr(0, 4000);
    EXPECT_EQ(zz.Count("127.0.0.130 polled"), 0u);
    // Take k: destination k % 32 + 1 gets source k / 32 + 2, so each
    // destination's sources only grow.
    std::vector<int> final(kDests + 1, 1);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kTakes; ++k) {
        const int dest = k % kDests + 1, src = k / kDests + 2;
        final[static_cast<size_t>(dest)] = src;
        char t[32];
        snprintf(t, sizeof t, ".SV%03d,%03d\r", dest, src);
        ASSERT_TRUE(ctl.Send(t));
        if (k % 10 == 9)  // the load's pace: 10 takes every 100 ms
            std::this_thread::sleep_until(start + std::chrono::milliseconds((k + 1) * 10));
    }
    // Until every panel shows the table.
    std::string bad;
    const bool settled = sc_test::Eventually(
        [&] {
            const size_t from = zz.Output().size();
            if (!zz.WriteStdin("dump\n") || !zz.WaitFor("dump end", kWaitMs))
                return false;
            std::istringstream lines(zz.Output().substr(from));
            std::string line;
            int good = 0;
            bad.clear();
            while (std::getline(lines, line)) {
                char ip[32];
                int dest = 0, n = 0;
                if (sscanf(line.c_str(), "zzsim: %31s dest %d: %n", ip, &dest, &n) != 2 || dest < 1 || dest > kDests)
                    continue;
                // "u1,u2,...; last L": the updates in arrival order and the
                // source last told (by an update or an interrogate answer).
                std::vector<int> seq;
                const char* p = line.c_str() + n;
                while (*p >= '0' && *p <= '9') {
                    seq.push_back(atoi(p));
                    p += strspn(p, "0123456789");
                    if (*p == ',')
                        ++p;
                }
                const char* l = strstr(p, "last ");
                const int last = l != nullptr ? atoi(l + 5) : -1;
                bool increasing = true;
                for (size_t i = 1; i < seq.size(); ++i)
                    increasing = increasing && seq[i] > seq[i - 1];
                if (!increasing)
                    bad = line;
                if (increasing && last == final[static_cast<size_t>(dest)])
                    ++good;
            }
            return !bad.empty() || good == kPanels * kDests;
        },
        30000);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(bad.empty()) << bad;

    // A new configuration starts from full pools.
    sc_test::TcpClient again;  // the first client may lag behind its updates
    ASSERT_TRUE(again.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    ASSERT_TRUE(Ask(again, ".$RECONFIGURE\r", ".A\r")) << again.Received();
    // (the first start's line came before the device lines waited for above)
    ASSERT_TRUE(sc.WaitFor("Zirodozire - in use at start: devices 0 channels 0 items 0 blocks 0 users 0 timers 0",
                           kWaitMs))
        << sc.Output().substr(sc.Output().size() > 3000 ? sc.Output().size() - 3000 : 0);
    EXPECT_TRUE(sc.Running());
}

}  // namespace
