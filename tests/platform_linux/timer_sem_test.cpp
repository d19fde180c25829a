#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

class CountingTimer : public CPlatformTimer {
public:
    void OnSystemTimer() override { ++fired; }
    std::atomic<int> fired{0};
};

// Timers live for the process, like every timer of the controller: their
// threads are never joined, so a test never destroys one.
CountingTimer& NewTimer()
{
    return *new CountingTimer;
}

TEST(PlatformTimer, ExpiryCallsOnSystemTimerOnce)
{
    CountingTimer& t = NewTimer();
    t.InitResources();
    EXPECT_TRUE(t.SetTimer(20));
    EXPECT_TRUE(sc_test::Eventually([&] { return t.fired == 1; }, 2000));
    EXPECT_FALSE(sc_test::Eventually([&] { return t.fired > 1; }, 150));
    EXPECT_TRUE(t.IsRunning());  // expiry does not clear the running flag
}

TEST(PlatformTimer, StopBeforeExpiryCancelsAndReportsElapsed)
{
    CountingTimer& t = NewTimer();
    t.InitResources();
    t.SetTimer(150);
    int elapsed = t.StopTimer();
    EXPECT_GE(elapsed, 0);
    EXPECT_LT(elapsed, 150);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(sc_test::Eventually([&] { return t.fired > 0; }, 400));
}

TEST(PlatformTimer, StopAfterExpiryEndsTheNextTimingAtOnce)
{
    CountingTimer& t = NewTimer();
    t.InitResources();
    t.SetTimer(10);
    ASSERT_TRUE(sc_test::Eventually([&] { return t.fired == 1; }, 2000));
    t.StopTimer();     // nothing runs: remembered for the next timing
    t.SetTimer(50);    // ends at once, without a call
    EXPECT_FALSE(sc_test::Eventually([&] { return t.fired > 1; }, 300));
    t.SetTimer(10);    // and the timer still works after that
    EXPECT_TRUE(sc_test::Eventually([&] { return t.fired == 2; }, 2000));
}

TEST(PlatformTimer, InitStopsARunningTiming)
{
    CountingTimer& t = NewTimer();
    t.InitResources();
    t.InitResources();  // a second call does nothing
    t.Init();           // not running: nothing to stop
    t.SetTimer(100);
    t.Init();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(sc_test::Eventually([&] { return t.fired > 0; }, 300));
}

TEST(PlatformTimer, RestartBeginsANewTimingFromNow)
{
    CountingTimer& t = NewTimer();
    t.InitResources();
    for (int i = 1; i <= 3; ++i) {
        t.SetTimer(5);
        ASSERT_TRUE(sc_test::Eventually([&] { return t.fired == i; }, 2000)) << i;
    }
}

TEST(BinarySem, PulseWakesWithTrueCancelWithFalse)
{
    CBinarySem s;
    s.InitResources();
    s.Pulse();
    EXPECT_TRUE(s.Wait());
    s.Cancel();
    EXPECT_FALSE(s.Wait());
}

TEST(BinarySem, PulsesCollapseIntoOneWakeUp)
{
    CBinarySem s;
    s.InitResources();
    s.Pulse();
    s.Pulse();
    s.Cancel();  // already signalled: ignored, so the wake-up is not a cancel
    EXPECT_TRUE(s.Wait());
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        s.Wait();
        woke = true;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return woke.load(); }, 150));
    s.Pulse();
    EXPECT_TRUE(sc_test::Eventually([&] { return woke.load(); }, 2000));
    waiter.join();
}

TEST(BinarySem, ResetDropsAPendingSignal)
{
    CBinarySem s;
    s.InitResources();
    s.Cancel();
    s.Reset();
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = s.Wait() ? 1 : 0; });
    EXPECT_FALSE(sc_test::Eventually([&] { return result != -1; }, 150));
    s.Pulse();
    EXPECT_TRUE(sc_test::Eventually([&] { return result == 1; }, 2000));
    waiter.join();
}

TEST(BinarySemDeath, LifecycleMisuseIsFatal)
{
    EXPECT_DEATH(
        {
            CBinarySem s;
            s.Pulse();
        },
        "Init");
    EXPECT_DEATH(
        {
            CBinarySem s;
            s.InitResources();
            s.InitResources();
        },
        "!Init");
}

}  // namespace
