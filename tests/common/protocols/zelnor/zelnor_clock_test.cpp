// The Zelnor protocol's poll and refresh timers on the test clock, from 0
// and from just before the 32-bit millisecond count wraps: every job falls
// due to the millisecond.
#include <gtest/gtest.h>

#include "tests/common/protocols/zelnor/zelnor_rig.h"
#include "tests/support/test_clock.h"

namespace {

using zelnor_test::kWaitMs;
using zelnor_test::ZRig;

// The first pass of a port's thread gives the peer one receive slice.
const int kFirstSliceMs = CZelnorLink::kReceiveTimeoutMs;

// One Zelnor port whose options come from a port setting, as the
// configuration gives them; its protocol thread is the one on the clock.
class ZelnorClock : public ::testing::TestWithParam<PlatformTime> {
protected:
    void SetUp() override
    {
        config.Init();
        setting = *config.GetPortSettings(0);
    }

    sc_test::MemoryPort* Start(int device)
    {
        rig = new ZRig(1);
        if (device > 0)
            rig->devices.SetDeviceValid(device);
        rig->Build(RT_MODE_SC, [&](int, CZelnorAdvancedProtocol* p) {
            p->ApplyPortOptions(&setting);
            p->AttachDevice(device);
        });
        return rig->ports[0];
    }
    // Ms the clock moved until the port sent text (and forgets what it sent).
    int MovedUntilSent(sc_test::MemoryPort* port, const std::string& text, uint32_t maxMs)
    {
        const int moved = clock.AdvanceUntil([&] { return port->Sent().find(text) != std::string::npos; }, maxMs);
        sent = port->TakeSent();
        return moved;
    }

    sc_test::TestClock clock{GetParam()};
    CScConfig config;
    SPortSettings setting;
    ZRig* rig = nullptr;  // never freed: its protocol threads outlive the test
    std::string sent;
};

TEST_P(ZelnorClock, APollIsSentOncePerPeriodAndItsAnswerDecidesTheDevice)
{
    setting.PeriodicPoll = true;
    setting.PeriodicPollTimeMs = 100;
    sc_test::MemoryPort* port = Start(7);
    ZRig* r = rig;
    // The first poll goes out once the peer had its receive slice to answer
    // the start; the peer answers it.
    EXPECT_EQ(kFirstSliceMs, MovedUntilSent(port, ".#01\r", 1000));
    EXPECT_EQ(".#01\r", sent);
    port->Feed(".A\r");
    // A full period later the next poll reports the answered device on line.
    EXPECT_EQ(100, MovedUntilSent(port, ".#01\r", 1000));
    EXPECT_EQ(".#01\r", sent);
    EXPECT_EQ(DEVICESTAT_ONLINE, r->devices.GetDeviceStatus(7));
    // A silent period takes it off line.
    EXPECT_EQ(100, MovedUntilSent(port, ".#01\r", 1000));
    EXPECT_EQ(DEVICESTAT_OFFLINE, r->devices.GetDeviceStatus(7));
}

TEST_P(ZelnorClock, ARefreshStepIsSentOncePerPeriod)
{
    setting.ValidDestStart = 3;
    setting.ValidDestEnd = 4;
    setting.ValidLevels = 0x0005;
    setting.PeriodicRefresh = true;
    setting.PeriodicRefreshTimeMs = 50;
    sc_test::MemoryPort* port = Start(0);
    EXPECT_EQ(kFirstSliceMs, MovedUntilSent(port, ".IV003\r.IB003\r", 1000));
    EXPECT_EQ(".IV003\r.IB003\r", sent);
    for (const char* step : {".IV004\r.IB004\r", ".IV003\r.IB003\r", ".IV004\r.IB004\r"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(50, MovedUntilSent(port, ".I", 1000));
        EXPECT_EQ(step, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Start, ZelnorClock, ::testing::Values(0u, CPlatformServices::kTestClockStart));

}  // namespace
