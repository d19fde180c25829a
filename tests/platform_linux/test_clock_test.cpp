// The one clock seam: under the test clock every wait with a limit ends when
// the test moves the clock past its deadline (or at a post), the platform
// timer runs on it, and going back to the system's clock lets a wait run
// out what is left of it; from 0 and from just before the wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"
#include "tests/support/test_clock.h"

namespace {

struct SWaitKind {
    const char* name;
    // Waits at most ms for h; whether h was taken.
    std::function<bool(PlatformSemaphoreHandle h, int ms)> wait;
};

const SWaitKind kWaits[] = {
    {"SemaphorePend", [](PlatformSemaphoreHandle h, int ms) { return CPlatformServices::SemaphorePend(h, ms); }},
    // The multi-semaphore wait's limit is a tenth of its argument.
    {"MultiSemaphorePend",
     [](PlatformSemaphoreHandle h, int ms) {
         PlatformSemaphoreHandle set[1] = {h};
         return CPlatformServices::SemaphorePend(set, 1, ms * 10) == 0;
     }},
    {"SleepUntil",
     [](PlatformSemaphoreHandle, int ms) {
         CPlatformServices::SleepUntil(CPlatformServices::GetTimeNow() + static_cast<PlatformTime>(ms));
         return false;
     }},
};

class TestClockWaits : public ::testing::TestWithParam<PlatformTime> {
protected:
    // Runs one wait on a thread of its own while the clock is moved until
    // it ends: the ms moved, or -1.
    int MovedUntilItEnds(const SWaitKind& k, int ms, const std::function<void()>& meanwhile = nullptr)
    {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            taken = k.wait(h, ms);
            done = true;
        });
        if (meanwhile) {
            EXPECT_TRUE(clock.Settle());
            meanwhile();
        }
        const int moved = clock.AdvanceUntilDone([&] { return done.load(); }, 10 * static_cast<uint32_t>(ms));
        waiter.join();
        return moved;
    }

    sc_test::TestClock clock{GetParam()};
    PlatformSemaphoreType sem;
    PlatformSemaphoreHandle h = CPlatformServices::SemaphoreAllocate(&sem, 0);
    std::atomic<bool> taken{false};
};

TEST_P(TestClockWaits, AWaitEndsWhenTheClockReachesItsDeadline)
{
    for (const SWaitKind& k : kWaits) {
        SCOPED_TRACE(k.name);
        for (int ms : {1, 100, 3000}) {
            SCOPED_TRACE(ms);
            EXPECT_EQ(ms, MovedUntilItEnds(k, ms));
            EXPECT_FALSE(taken.load());
        }
    }
}

TEST_P(TestClockWaits, APostEndsTheWaitWhileTheClockStandsStill)
{
    for (const SWaitKind& k : kWaits) {
        if (std::string(k.name) == "SleepUntil")
            continue;
        SCOPED_TRACE(k.name);
        EXPECT_EQ(0, MovedUntilItEnds(k, 100, [&] { CPlatformServices::SemaphorePost(h); }));
        EXPECT_TRUE(taken.load());
        // Posted before the wait: taken at once.
        CPlatformServices::SemaphorePost(h);
        EXPECT_EQ(0, MovedUntilItEnds(k, 100));
        EXPECT_TRUE(taken.load());
    }
}

// A post elsewhere wakes the sleepers to look; they sleep on.
TEST_P(TestClockWaits, APostOfAnotherSemaphoreDoesNotEndTheWait)
{
    PlatformSemaphoreType s;
    PlatformSemaphoreHandle other = CPlatformServices::SemaphoreAllocate(&s, 0);
    EXPECT_EQ(50, MovedUntilItEnds(kWaits[0], 50, [&] { CPlatformServices::SemaphorePost(other); }));
    EXPECT_FALSE(taken.load());
    EXPECT_TRUE(CPlatformServices::SemaphorePend(other, 0));
}

TEST_P(TestClockWaits, BackOnTheSystemClockAWaitRunsOutWhatIsLeft)
{
    for (const SWaitKind& k : kWaits) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            k.wait(h, 5040);
            done = true;
        });
        ASSERT_TRUE(clock.Advance(5000));
        const auto back = std::chrono::steady_clock::now();
        CPlatformServices::UseSystemClock();
        EXPECT_TRUE(sc_test::Eventually([&] { return done.load(); }, 2000));
        EXPECT_GE(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(35)) << "the 40 ms left";
        waiter.join();
        CPlatformServices::UseTestClock(GetParam());
    }
}

// A thread works out its limit from the clock and then waits: a move in
// between does not push the deadline out.
TEST_P(TestClockWaits, ALimitCountsFromTheWaitersLastLookAtTheClock)
{
    for (const SWaitKind& k : kWaits) {
        if (std::string(k.name) == "SleepUntil")
            continue;  // its deadline is its own
        SCOPED_TRACE(k.name);
        std::atomic<int> step{0};
        std::thread waiter([&] {
            CPlatformServices::GetTimeNow();
            step = 1;
            while (step.load() != 2)
                std::this_thread::yield();
            k.wait(h, 100);
            step = 3;
        });
        ASSERT_TRUE(sc_test::Eventually([&] { return step.load() == 1; }, 2000));
        CPlatformServices::AdvanceTestClock(60);
        step = 2;
        EXPECT_EQ(40, clock.AdvanceUntilDone([&] { return step.load() == 3; }, 1000));
        waiter.join();
    }
}

class CountingTimer : public CPlatformTimer {
public:
    void OnSystemTimer() override { ++fired; }
    std::atomic<int> fired{0};
};

TEST_P(TestClockWaits, APlatformTimingRunsOnTheTestClockFromItsStart)
{
    CountingTimer& t = *new CountingTimer;  // its thread outlives the test
    t.InitResources();
    auto fired = [&](int n) { return [&t, n] { return t.fired.load() == n; }; };
    t.SetTimer(30);
    EXPECT_EQ(30, clock.AdvanceUntilDone(fired(1), 100));
    // Moved before the timer's thread waits: the timing counts from SetTimer.
    t.SetTimer(30);
    CPlatformServices::AdvanceTestClock(30);
    EXPECT_EQ(0, clock.AdvanceUntilDone(fired(2), 100));
    // Stopped 10 ms in: it never fires.
    t.SetTimer(30);
    ASSERT_TRUE(clock.Advance(10));
    t.StopTimer();
    clock.SetThreads(0);
    ASSERT_TRUE(clock.Advance(100));
    EXPECT_EQ(2, t.fired.load());
}

INSTANTIATE_TEST_SUITE_P(Start, TestClockWaits, ::testing::Values(0u, CPlatformServices::kTestClockStart));

}  // namespace
