// The Zelnor protocol's poll and refresh timers on a clock the test moves,
// started just before the 32-bit millisecond count wraps.
#include <gtest/gtest.h>

#include "tests/zelnor_protocol/zelnor_rig.h"

namespace {

using zelnor_test::kQuietMs;
using zelnor_test::kWaitMs;
using zelnor_test::ZRig;

// One Zelnor port whose options come from a port setting, as the
// configuration gives them.
class ZelnorClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPlatformServices::UseTestClock();
        config.Init();
        setting = *config.GetPortSettings(0);
    }
    void TearDown() override { CPlatformServices::UseSystemClock(); }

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

    CScConfig config;
    SPortSettings setting;
    ZRig* rig = nullptr;  // never freed: its protocol threads outlive the test
};

TEST_F(ZelnorClock, APollIsSentOncePerPeriodAcrossTheWrapOfTheClock)
{
    setting.PeriodicPoll = true;
    setting.PeriodicPollTimeMs = 100;
    sc_test::MemoryPort* port = Start(7);
    ZRig* r = rig;
    // The first poll goes out at once; the peer answers it.
    ASSERT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    port->TakeSent();
    port->Feed(".A\r");
    // 99 ms later, past the wrap: no poll yet.
    CPlatformServices::AdvanceTestClock(99);
    EXPECT_FALSE(port->WaitSent(".#01\r", kQuietMs));
    // At the full period the next poll reports the answered device on line.
    CPlatformServices::AdvanceTestClock(1);
    EXPECT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(7) == DEVICESTAT_ONLINE; }, kWaitMs));
    // A silent period takes it off line.
    port->TakeSent();
    CPlatformServices::AdvanceTestClock(100);
    EXPECT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(7) == DEVICESTAT_OFFLINE; }, kWaitMs));
}

TEST_F(ZelnorClock, ARefreshStepIsSentOncePerPeriodAcrossTheWrapOfTheClock)
{
    setting.ValidDestStart = 3;
    setting.ValidDestEnd = 4;
    setting.ValidLevels = 0x0005;
    setting.PeriodicRefresh = true;
    setting.PeriodicRefreshTimeMs = 50;
    sc_test::MemoryPort* port = Start(0);
    ASSERT_TRUE(port->WaitSent(".IV003\r.IB003\r", kWaitMs));
    EXPECT_EQ(".IV003\r.IB003\r", port->TakeSent());
    CPlatformServices::AdvanceTestClock(49);
    EXPECT_FALSE(port->WaitSent(".I", kQuietMs));
    CPlatformServices::AdvanceTestClock(1);
    ASSERT_TRUE(port->WaitSent(".IV004\r.IB004\r", kWaitMs));
    EXPECT_EQ(".IV004\r.IB004\r", port->TakeSent());
    CPlatformServices::AdvanceTestClock(50);
    ASSERT_TRUE(port->WaitSent(".IV003\r.IB003\r", kWaitMs));
}

}  // namespace
