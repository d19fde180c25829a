// The platform's test clock for in-process schedule tests: set to a start,
// then moved by the test one millisecond at a time. After every step the
// rig waits (bounded, in real time) until the threads it drives sleep on
// the clock again, so each of them has dealt with that millisecond before
// the next: a rule about seconds runs in milliseconds of real time and
// every time the threads saw is exact.
//
// Threads: one test thread moves the clock; the threads under test only
// wait on it (through the platform's waits with a limit).
#pragma once

#include <sched.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform_linux/platform_services.h"

namespace sc_test {

class TestClock {
public:
    // threads: how many threads under test wait on the clock when idle.
    explicit TestClock(PlatformTime start, int threads = 1) : m_start(start), m_threads(threads)
    {
        CPlatformServices::UseTestClock(start);
    }
    ~TestClock() { CPlatformServices::UseSystemClock(); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void SetThreads(int threads) { m_threads = threads; }
    // For threads that wait on the clock only at times (a timer's thread,
    // while a timing runs): how many sleep on it when settled, asked anew at
    // every look.
    void SetThreads(const std::function<int()>& threads) { m_count = threads; }

    // Waits until the threads under test sleep on the clock.
    bool Settle(int timeoutMs = 5000) const { return SettleOr(nullptr, timeoutMs); }
    // Moves the clock on ms, settling after each millisecond; false at the
    // first step that does not settle.
    bool Advance(uint32_t ms)
    {
        if (!Settle())
            return false;
        for (uint32_t i = 0; i < ms; ++i) {
            CPlatformServices::AdvanceTestClock(1);
            if (!Settle())
                return false;
        }
        return true;
    }
    // Moves on a millisecond at a time until pred holds (looked at once the
    // threads have settled), for at most maxMs: the ms moved, or -1.
    int AdvanceUntil(const std::function<bool()>& pred, uint32_t maxMs) { return Until(pred, false, maxMs); }
    // The same for a thread that leaves the clock when it is done (one of
    // the threads under test, which then counts no more).
    int AdvanceUntilDone(const std::function<bool()>& done, uint32_t maxMs) { return Until(done, true, maxMs); }

    PlatformTime Now() const { return CPlatformServices::GetTimeNow(); }
    // Ms moved since the start.
    uint32_t Elapsed() const { return static_cast<uint32_t>(Now() - m_start); }
    PlatformTime Start() const { return m_start; }

private:
    // Settles, or stops waiting as soon as done holds.
    bool SettleOr(const std::function<bool()>& done, int timeoutMs) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (unsigned spins = 0; CPlatformServices::TestClockSleepers() != (m_count ? m_count() : m_threads); ++spins) {
            if (done && done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            if (spins < 64)
                sched_yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    int Until(const std::function<bool()>& pred, bool leaves, uint32_t maxMs)
    {
        for (uint32_t i = 0;; ++i) {
            if (!SettleOr(leaves ? pred : nullptr, 5000))
                return -1;
            if (pred())
                return static_cast<int>(i);
            if (i == maxMs)
                return -1;
            CPlatformServices::AdvanceTestClock(1);
        }
    }

    PlatformTime m_start;
    int m_threads;
    std::function<int()> m_count;
};

}  // namespace sc_test
