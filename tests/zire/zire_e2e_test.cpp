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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/zire/zire_fixtures.h"

using namespace zire_test;

namespace {

const int kWaitMs = 10000;
const uint16_t kUdpPort = 4040;
const std::string kLive = "mnt/flash/home/kivet3g/config.d/live/";

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string SystemFile(int devices, const std::string& extra = "")
{
    std::ostringstream s;
    s << "object ConfigSettings() { systemMode = sc }\n"
         "object KnownPorts() { obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = "
      << kUdpPort << " } }\nobject KnownDevices() {\n";
    for (int i = 0; i < devices; ++i)
        s << "  obj Device(" << i + 1 << ") { deviceType = Panel deviceVebus = " << 0x21 + i
          << " deviceProtocol = ZIRODOZIRE deviceIp = \"127.0.0." << 2 + i << "\" deviceConfig = \"zz.bin\" }\n";
    s << "}\n" << extra;
    return s.str();
}

std::string FileOf(int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    return s;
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

void StartCard(sc_test::CardRoot& root, sc_test::Child& sc, const std::string& system, const std::string& file)
{
    root.WriteFile(kLive + "system00.kesl", system);
    root.WriteFile(kLive + "zz.bin", file);
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    ASSERT_TRUE(sc.WaitFor("Protocol - Zirodozire protocol started", kWaitMs)) << sc.Output();
}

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
    StartCard(root, sc, SystemFile(1), file);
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
    EXPECT_GE(offline, 5000);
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

}  // namespace
