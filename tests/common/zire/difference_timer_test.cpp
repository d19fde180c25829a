#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/zire/difference_timer.h"
#include "tests/support/harness.h"

namespace {

// The difference timer on a platform timer the test drives, on the test
// clock. The platform model follows the one-shot timer: every stop ends one
// timing, the current one or, when none runs (it expired), the next one at
// once.
class ScriptedTimer : public CDifferenceTimer {
public:
    static PlatformTime Now() { return CPlatformServices::GetTimeNow(); }
    bool running = false;
    PlatformTime armedAt = 0;
    int armedMs = 0;
    int pendingStops = 0;
    int lostArmings = 0;  // timings ended at once by a stale stop
    int stops = 0;

    // Moves the clock; an expired timing calls OnSystemTimer as the
    // platform's thread would.
    void Advance(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            CPlatformServices::AdvanceTestClock(1);
            Expire();
        }
    }
    // The clock moves on while the platform's thread is slow to call back.
    void AdvanceWithoutExpiry(int ms) { CPlatformServices::AdvanceTestClock(static_cast<uint32_t>(ms)); }
    void Expire()
    {
        if (running && CPlatformServices::GetDifferenceMs(Now(), armedAt) >= armedMs) {
            running = false;
            OnSystemTimer();
        }
    }

protected:
    void ArmPlatform(int ms) override
    {
        if (pendingStops > 0) {
            --pendingStops;
            ++lostArmings;
            return;
        }
        running = true;
        armedAt = Now();
        armedMs = ms;
    }
    void StopPlatform() override
    {
        ++stops;
        if (running && CPlatformServices::GetDifferenceMs(Now(), armedAt) < armedMs)
            running = false;
        else
            ++pendingStops;  // nothing running: it ends the next timing
    }
};

struct Fired {
    std::vector<int> ids;
    std::vector<PlatformTime> at;
};

void Record(int id, void* a1, void*)
{
    Fired* f = static_cast<Fired*>(a1);
    f->ids.push_back(id);
    f->at.push_back(ScriptedTimer::Now());
}

class DifferenceTimer : public ::testing::TestWithParam<PlatformTime> {
protected:
    void SetUp() override
    {
        CPlatformServices::UseTestClock(GetParam());
        start = GetParam();
        t.InitResources();
        t.Init();
    }
    void TearDown() override
    {
        CPlatformServices::UseSystemClock();
        EXPECT_EQ(t.pendingStops, 0);
        EXPECT_EQ(t.lostArmings, 0);
    }
    std::vector<int> Deltas()
    {
        int d[16];
        const int n = t.GetDeltas(d, 16);
        return std::vector<int>(d, d + n);
    }
    int Add(int ms) { return t.Add(ms, Record, &f, nullptr); }
    int At(size_t i) { return static_cast<int>(f.at[i] - start); }

    // Its platform thread outlives the test, so the object must too.
    ScriptedTimer& t = *new ScriptedTimer();
    Fired f;
    PlatformTime start = 0;
};

TEST_P(DifferenceTimer, FiresInExpiryOrderWithDeltas)
{
    const int a = Add(300), b = Add(100), c = Add(200);
    EXPECT_EQ(Deltas(), (std::vector<int>{100, 100, 100}));
    t.Advance(400);
    EXPECT_EQ(f.ids, (std::vector<int>{b, c, a}));
    ASSERT_EQ(f.at.size(), 3u);
    EXPECT_EQ(At(0), 100);
    EXPECT_EQ(At(1), 200);
    EXPECT_EQ(At(2), 300);
    EXPECT_EQ(t.InUse(), 0);
}

TEST_P(DifferenceTimer, EqualExpiriesKeepTheirOrder)
{
    const int a = Add(100), b = Add(100);
    t.Advance(150);
    EXPECT_EQ(f.ids, (std::vector<int>{a, b}));
}

TEST_P(DifferenceTimer, RemovingTheMiddleJoinsItsDelta)
{
    Add(100);
    const int mid = Add(200);
    Add(300);
    EXPECT_TRUE(t.Remove(mid));
    EXPECT_EQ(Deltas(), (std::vector<int>{100, 200}));
    EXPECT_FALSE(t.Remove(mid));
    EXPECT_FALSE(t.Remove(-1));
}

TEST_P(DifferenceTimer, AddingLaterReducesTheHeadFirst)
{
    Add(100);
    t.Advance(50);
    Add(100);
    EXPECT_EQ(Deltas(), (std::vector<int>{50, 50}));
    t.Advance(200);
    ASSERT_EQ(f.at.size(), 2u);
    EXPECT_EQ(At(0), 100);
    EXPECT_EQ(At(1), 150);
}

TEST_P(DifferenceTimer, PoolOf800)
{
    for (int i = 0; i < DIFFERENCE_TIMER_ITEMS; ++i)
        ASSERT_GE(Add(1000 + i), 0) << i;
    EXPECT_EQ(Add(5), -1);
    EXPECT_EQ(t.Misses(), 1u);
    EXPECT_EQ(t.HighWater(), DIFFERENCE_TIMER_ITEMS);
    t.Init();
    EXPECT_EQ(t.InUse(), 0);
}

TEST_P(DifferenceTimer, ZeroWaitFiresAfterOneMs)
{
    Add(0);
    t.Advance(1);
    ASSERT_EQ(f.at.size(), 1u);
    EXPECT_EQ(At(0), 1);
}

// The platform timing ran out and its thread has not called back yet when
// Add or Remove comes: a stop now would end the next arming at once, and the
// expiry must not fire a head that is not due.
TEST_P(DifferenceTimer, StopDuringExpiryNeverLosesOrMisfires)
{
    struct Case {
        const char* name;
        bool removeHead;   // Remove the due head instead of adding
        int addMs;         // the timer added meanwhile (0: none)
    } cases[] = {
        {"remove the due head, last timer", true, 0},
        {"add a later timer", false, 80},
        {"add a timer shorter than the rest", false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.Init();
        f.ids.clear();
        f.at.clear();
        start = ScriptedTimer::Now();
        const int head = Add(100);
        t.AdvanceWithoutExpiry(100);
        if (c.removeHead)
            EXPECT_TRUE(t.Remove(head));
        else
            Add(c.addMs);
        t.Expire();  // the late callback
        EXPECT_EQ(t.pendingStops, 0);
        t.Advance(200);
        EXPECT_EQ(t.lostArmings, 0);
        if (c.removeHead) {
            EXPECT_TRUE(f.ids.empty());
            // The next timer still fires.
            Add(20);
            t.Advance(30);
            EXPECT_EQ(f.ids.size(), 1u);
        } else {
            ASSERT_EQ(f.at.size(), 2u);
            EXPECT_EQ(At(0), 100);
            EXPECT_EQ(At(1), 100 + c.addMs);
        }
    }
}

// Adds (many of one wait, as resend timers are, and some shorter or
// longer), removals of any of them (the last too) and the clock moving, at
// random: each timer fires exactly when due, equal ones in the order added,
// and none that was removed.
TEST_P(DifferenceTimer, EveryTimerFiresWhenDueWhateverWasAddedAndRemoved)
{
    std::vector<std::pair<int, PlatformTime>> due;  // pending: id, due time
    std::vector<int> expected;
    unsigned seed = 7;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        const unsigned what = rnd(10);
        if (what < 5 && due.size() < 700) {
            const int wait = what < 3 ? 320 : static_cast<int>(1 + rnd(700));
            due.push_back({Add(wait), ScriptedTimer::Now() + static_cast<PlatformTime>(wait)});
        } else if (what < 7 && !due.empty()) {
            const size_t i = what == 5 ? due.size() - 1 : rnd(static_cast<unsigned>(due.size()));
            ASSERT_TRUE(t.Remove(due[i].first));
            due.erase(due.begin() + static_cast<long>(i));
        } else {
            const int ms = static_cast<int>(1 + rnd(40));
            for (int k = 0; k < ms; ++k) {
                const size_t before = f.ids.size();
                t.Advance(1);
                // What fired now: every pending timer due now, in the order added.
                std::vector<int> now;
                for (size_t i = 0; i < due.size();) {
                    if (due[i].second == ScriptedTimer::Now()) {
                        now.push_back(due[i].first);
                        due.erase(due.begin() + static_cast<long>(i));
                    } else {
                        ++i;
                    }
                }
                ASSERT_EQ(std::vector<int>(f.ids.begin() + static_cast<long>(before), f.ids.end()), now)
                    << "step " << step;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clock, DifferenceTimer, ::testing::Values(0u, 0xFFFFFFF0u));

// The real platform timer: timers added and removed from two threads while
// others expire all fire (or are removed), none twice.
TEST(DifferenceTimerPlatform, ConcurrentAddRemoveLosesNothing)
{
    static CDifferenceTimer timer;  // its thread outlives the test
    timer.InitResources();
    timer.Init();
    const int kTimers = 300;
    static std::atomic<int> fired[kTimers];
    for (auto& x : fired)
        x = 0;
    std::vector<int> ids(kTimers, -1);
    std::mutex idsLock;
    auto cb = [](int, void* a1, void*) { fired[reinterpret_cast<intptr_t>(a1)]++; };
    std::atomic<int> removed(0);
    std::vector<bool> wasRemoved(kTimers, false);
    std::thread adder([&] {
        for (int i = 0; i < kTimers; ++i) {
            const int id = timer.Add(1 + (i * 7) % 15, cb, reinterpret_cast<void*>(static_cast<intptr_t>(i)), nullptr);
            std::lock_guard<std::mutex> l(idsLock);
            ids[i] = id;
            if (i % 50 == 0)
                CPlatformServices::ThreadSleepMs(1);
        }
    });
    std::thread remover([&] {
        for (int i = 0; i < kTimers; i += 3) {
            int id = -1;
            while (id < 0) {
                std::lock_guard<std::mutex> l(idsLock);
                id = ids[i];
            }
            if (timer.Remove(id)) {
                wasRemoved[i] = true;
                ++removed;
            }
        }
    });
    adder.join();
    remover.join();
    ASSERT_TRUE(sc_test::Eventually([&] { return timer.InUse() == 0; }, 3000));
    for (int i = 0; i < kTimers; ++i)
        EXPECT_EQ(fired[i].load(), wasRemoved[i] ? 0 : 1) << i;
}

}  // namespace
