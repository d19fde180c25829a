/*
 * Checks the platform services that the rest of the program waits, times and finds its files by.
 * Semaphores are allocated in caller-owned storage and passed by handle, singly or as an array
 * whose pend returns the index taken or -1; the pass count is then read on the thread that waited.
 * The time tests feed fixed numbers to wrapping 32-bit arithmetic, so they need no real clock. The
 * card root is process-wide state, so the tests that change it set it back to null at the end.
 * Fatal conditions are checked as death tests, which run the failing call in a child process.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

struct MultiPendCase {
    const char* name;
    int timeoutMs;
    bool post0;
    bool post1;
    int expectIndex;
    // The limit is timeoutMs / 10, cut toward zero, and a wait that finds nothing makes one pass
    // more than that: 35 gives limit 3 and 4 passes.
    int expectPasses;  // passes made; each but the last is followed by 1 ms
};

class MultiPend : public ::testing::TestWithParam<MultiPendCase> {};

TEST_P(MultiPend, TakesLowestPostedOrGivesUpAfterLimitPasses)
{
    const MultiPendCase& c = GetParam();
    PlatformSemaphoreType s0, s1;
    PlatformSemaphoreHandle h[2] = {CPlatformServices::SemaphoreAllocate(&s0, 0),
                                    CPlatformServices::SemaphoreAllocate(&s1, 0)};
    if (c.post0)
        CPlatformServices::SemaphorePost(h[0]);
    if (c.post1)
        CPlatformServices::SemaphorePost(h[1]);
    // With both posted, index 0 is returned; the checks below then find h[0] empty and h[1] still
    // posted.
    EXPECT_EQ(c.expectIndex, CPlatformServices::SemaphorePend(h, 2, c.timeoutMs));
    // Read straight after the pend it describes, before another wait is made.
    EXPECT_EQ(c.expectPasses, CPlatformServices::LastMultiPendPasses());
    // What was not taken is still there.
    EXPECT_EQ(c.post0 && c.expectIndex != 0, CPlatformServices::SemaphorePend(h[0], 0));
    EXPECT_EQ(c.post1 && c.expectIndex != 1, CPlatformServices::SemaphorePend(h[1], 0));
}

// The edges of the division by 10: 9 and -5 both give limit 0 and a single pass, while 10 gives
// limit 1 and two passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiPend,
    ::testing::Values(MultiPendCase{"none_35ms_four_passes", 35, false, false, -1, 4},
                      MultiPendCase{"both_posted_lowest_wins", 35, true, true, 0, 1},
                      MultiPendCase{"second_only", 35, false, true, 1, 1},
                      MultiPendCase{"zero_timeout_one_pass", 0, false, false, -1, 1},
                      MultiPendCase{"nine_ms_is_limit_zero", 9, false, false, -1, 1},
                      MultiPendCase{"ten_ms_is_limit_one", 10, false, false, -1, 2},
                      MultiPendCase{"minus_five_one_pass", -5, false, false, -1, 1}),
    [](const ::testing::TestParamInfo<MultiPendCase>& info) { return std::string(info.param.name); });

// -15 / 10 is -1, the limit that means no limit. A timeout of -5 would not do, as it divides to 0
// and gives up after one pass.
TEST(MultiPendForever, LimitMinusOneWaitsUntilPosted)
{
    PlatformSemaphoreType s0, s1;
    PlatformSemaphoreHandle h[2] = {CPlatformServices::SemaphoreAllocate(&s0, 0),
                                    CPlatformServices::SemaphoreAllocate(&s1, 0)};
    // -2 is never a result of the pend (-1, 0 or 1), so it marks a waiter that has not returned.
    std::atomic<int> got{-2};
    std::thread waiter([&] { got = CPlatformServices::SemaphorePend(h, 2, -15); });
    // A limited wait would have given up after one pass; this one still waits.
    EXPECT_FALSE(sc_test::Eventually([&] { return got != -2; }, 100));
    CPlatformServices::SemaphorePost(h[1]);
    EXPECT_TRUE(sc_test::Eventually([&] { return got == 1; }, 2000));
    waiter.join();
}

TEST(MultiPendWakes, APostEndsALimitedWaitEarlyAndOthersDoNot)
{
    PlatformSemaphoreType s0, s1, other;
    PlatformSemaphoreHandle h[2] = {CPlatformServices::SemaphoreAllocate(&s0, 0),
                                    CPlatformServices::SemaphoreAllocate(&s1, 0)};
    PlatformSemaphoreHandle unrelated = CPlatformServices::SemaphoreAllocate(&other, 0);
    std::atomic<int> got{-2};
    std::atomic<int> passes{0};
    // Limit 1000 passes: about a second if nothing came.
    std::thread waiter([&] {
        got = CPlatformServices::SemaphorePend(h, 2, 10000);
        passes = CPlatformServices::LastMultiPendPasses();
    });
    // A post to a semaphore outside the set wakes it to look, not to return.
    CPlatformServices::SemaphorePost(unrelated);
    // The waiter must still be waiting after the unrelated post, which is not in its set.
    EXPECT_FALSE(sc_test::Eventually([&] { return got != -2; }, 50));
    // Taken just before the post, so the difference below covers only the time from post to
    // return.
    const PlatformTime posted = CPlatformServices::GetTimeNow();
    CPlatformServices::SemaphorePost(h[1]);
    EXPECT_TRUE(sc_test::Eventually([&] { return got == 1; }, 900));
    // The waiter stores got before passes, so got == 1 does not yet mean that passes is set. Only
    // after the join may it be read.
    waiter.join();
    EXPECT_LT(CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), posted), 900);
    // Counted as the millisecond passes it replaces: more than one, fewer
    // than the limit's.
    EXPECT_GT(passes.load(), 1);
    // 10000 / 10 is limit 1000, so a wait that ran out would have counted 1001 passes.
    EXPECT_LT(passes.load(), 1001);
    // The pend on the other two must not have consumed this post.
    EXPECT_TRUE(CPlatformServices::SemaphorePend(unrelated, 0));
}

// 1100 ms has both a whole second and a remainder. Losing either part would end the wait after 100
// or 1000 ms, below the bound of 1090.
TEST(SemaphorePend, TimeoutOfMoreThanASecondWaitsItOut)
{
    PlatformSemaphoreType s;
    PlatformSemaphoreHandle h = CPlatformServices::SemaphoreAllocate(&s, 0);
    PlatformTime start = CPlatformServices::GetTimeNow();
    EXPECT_FALSE(CPlatformServices::SemaphorePend(h, 1100));
    EXPECT_GE(CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start), 1090);
}

TEST(SemaphorePend, PostedIsTakenOnceAndZeroTimeoutPolls)
{
    PlatformSemaphoreType s;
    PlatformSemaphoreHandle h = CPlatformServices::SemaphoreAllocate(&s, 0);
    CPlatformServices::SemaphorePost(h);
    EXPECT_TRUE(CPlatformServices::SemaphorePend(h, 0));
    EXPECT_FALSE(CPlatformServices::SemaphorePend(h, 0));
    // Either order passes: a post made before the pend is kept for it, and a later one wakes it
    // well within the 5000 ms.
    std::thread poster([&] { CPlatformServices::SemaphorePost(h); });
    EXPECT_TRUE(CPlatformServices::SemaphorePend(h, 5000));
    poster.join();
}

TEST(SemaphoreDeath, NullHandleIsFatal)
{
    EXPECT_DEATH(CPlatformServices::SemaphorePost(nullptr), "sem != 0");
    EXPECT_DEATH(CPlatformServices::SemaphorePend(static_cast<PlatformSemaphoreHandle>(nullptr)), "sem != 0");
}

TEST(ThreadStartDeath, ThreadThatCannotBeCreatedIsFatal)
{
    // The failure is injected inside the death statement, so it stays in the child process and
    // cannot hit a later test's thread.
    EXPECT_DEATH(
        {
            CPlatformServices::InjectThreadStartFailure(1);
            PlatformThreadType t;
            CPlatformServices::ThreadStart(&t, [](void*) {}, nullptr, 0, "X");
        },
        "created == 0");
}

TEST(ThreadStart, RunsTheFunctionWithItsArgument)
{
    std::atomic<int> value{0};
    PlatformThreadType t;
    // The handle returned is the address of the caller's storage. The argument points to a local,
    // so the test then waits for the thread's store.
    EXPECT_EQ(&t, CPlatformServices::ThreadStart(
                      &t, [](void* p) { static_cast<std::atomic<int>*>(p)->store(42); }, &value, 0, "T"));
    EXPECT_TRUE(sc_test::Eventually([&] { return value == 42; }, 2000));
}

struct DiffCase {
    PlatformTime now;
    PlatformTime ref;
    int32_t diff;
};

// The unsigned subtraction wraps and the result is read as signed: 5 - 0xFFFFFFFB is 10. Times
// exactly 2^31 apart give the lowest int32_t, written as -0x7FFFFFFF - 1 because the positive
// value does not fit the type.
TEST(TimeArithmetic, DifferenceIsModuloTwoToThe32)
{
    const DiffCase cases[] = {
        {5, 0xFFFFFFFBu, 10},          // five before the wrap to 5 after it
        {100, 40, 60},
        {40, 100, -60},
        {0, 0, 0},
        {0x7FFFFFFFu, 0xFFFFFFFFu, -0x7FFFFFFF - 1},
        {0x10u, 0xFFFFFFF0u, 0x20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.diff, CPlatformServices::GetDifferenceMs(c.now, c.ref)) << c.now << " " << c.ref;
}

// The signed difference from now to the due time, with negatives raised to 0. Across the wrap,
// 0x10 - 0xFFFFFFF0 is 0x20. A due time can therefore lie at most 0x7FFFFFFF ms ahead; 0x80000000
// already counts as passed.
TEST(TimeArithmetic, RemainingTimeIsZeroOnceDue)
{
    struct {
        PlatformTime now, future, remaining;
    } const cases[] = {
        {100, 150, 50},
        {150, 150, 0},                  // equal: due
        {151, 150, 0},                  // passed
        {0xFFFFFFF0u, 0x10u, 0x20},     // due after the wrap
        {0x10u, 0xFFFFFFF0u, 0},        // passed before the wrap
        {0, 0x80000000u, 0},            // negative as signed: treated as passed
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.remaining, CPlatformServices::GetRemainingTime(c.now, c.future)) << c.now << " " << c.future;
}

TEST(TimeArithmetic, TimespecAddCarriesWholeSeconds)
{
    // The nanoseconds sum to 1000000001, which is one second and 1 ns, so the seconds become 10 +
    // 1 + 1 = 12.
    timespec t{10, 999999999L};
    const timespec add{1, 2L};
    CPlatformServices::TimespecAdd(&t, &add);
    EXPECT_EQ(12, t.tv_sec);
    EXPECT_EQ(1L, t.tv_nsec);
}

TEST(SystemVersion, TextAndNumbers)
{
    char buf[30];
    CPlatformServices::GetSystemVersion(buf, sizeof buf);
    EXPECT_STREQ("1.00 build 88", buf);

    int major = 0, minor = 0, build = 0;
    CPlatformServices::GetSystemVersion(&major, &minor, &build);
    EXPECT_EQ(1, major);
    EXPECT_EQ(0, minor);
    EXPECT_EQ(88, build);
    char label[16];
    // The type of the third argument picks the overload: a char buffer gets the build as text, an
    // int pointer gets it as a number.
    CPlatformServices::GetSystemVersion(&major, &minor, label);
    EXPECT_STREQ("88", label);
}

TEST(SystemVersion, ShortBufferIsNotOverrun)
{
    char buf[12];
    memset(buf, 'Z', sizeof buf);
    // Size 5 holds "1.00" and its terminator exactly, so buf[5] is the first byte that must keep
    // its filler.
    CPlatformServices::GetSystemVersion(buf, 5);
    EXPECT_STREQ("1.00", buf);
    EXPECT_EQ('Z', buf[5]);
}

// The frame address file: 11 bytes at least, the address in the eleventh.
TEST(VebusAddress, FrameConfigFileRules)
{
    // "VEBUSADDR=" fills bytes 0 to 9, so the address is byte 10 and is taken as a raw value, not
    // as digits. Only 0 to 63 is accepted. Byte 255 is -1 as a signed char, so a check of the
    // upper limit alone could let it through.
    struct {
        const char* name;
        std::string content;  // empty name below: no file at all
        bool present;
        int expect;
    } const cases[] = {
        {"eleven_bytes", std::string("VEBUSADDR=") + char(5), true, 5},
        {"highest_address", std::string("VEBUSADDR=") + char(63), true, 63},
        {"longer_file_uses_byte_ten", std::string("VEBUSADDR=") + char(7) + "trailing", true, 7},
        {"ten_bytes_unchanged", std::string("VEBUSADDR="), true, 33},
        {"byte_64_unchanged", std::string("VEBUSADDR=") + char(64), true, 33},
        {"byte_255_unchanged", std::string("VEBUSADDR=") + char(255), true, 33},
        {"missing_unchanged", "", false, 33},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so the case without a file cannot find the one written
        // before it.
        sc_test::CardRoot root;
        CardRootSet(root.Path().c_str());
        if (c.present)
            root.WriteFile("mnt/flash/home/kivet3g/config.d/live/frame_config.txt", c.content);
        // A valid address that no file in the table holds, so 33 afterwards means the reread
        // changed nothing.
        CPlatformServices::SetVebusAddress(33);
        CPlatformServices::ReReadVebusAddress();
        EXPECT_EQ(c.expect, CPlatformServices::GetVebusAddress()) << c.name;
    }
    CardRootSet(nullptr);
}

TEST(CardRoot, ResolvesFixedPathsUnderTheRoot)
{
    char path[256];
    // With no root set, the fixed paths are used as they are, on the card itself.
    CardRootSet(nullptr);
    EXPECT_TRUE(CardRootIsCard());
    ASSERT_TRUE(CardPath(CARD_FPGA_REG_DEV, path, sizeof path));
    EXPECT_STREQ("/dev/fpga-reg", path);
    // The trailing slash is dropped, so joined paths have a single slash and CardRootGet returns
    // "/tmp/card".
    CardRootSet("/tmp/card/");
    EXPECT_FALSE(CardRootIsCard());
    ASSERT_TRUE(CardPath(CARD_FRAME_CONFIG, path, sizeof path));
    EXPECT_STREQ("/tmp/card/mnt/flash/home/kivet3g/config.d/live/frame_config.txt", path);
    // A buffer too small for the whole path gives false.
    EXPECT_FALSE(CardPath(CARD_FRAME_CONFIG, path, 10));
    // A root too long to hold is refused, never cut to another folder.
    const std::string tooLong(600, 'r');
    EXPECT_FALSE(CardRootSet(("/" + tooLong).c_str()));
    // The refused root leaves the earlier one in force.
    EXPECT_STREQ("/tmp/card", CardRootGet());
    CardRootSet(nullptr);
}

}  // namespace
