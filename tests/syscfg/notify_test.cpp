// Change notification. The manager is a process-wide singleton whose Init
// runs once; CTest runs every test in a process of its own, so each test
// starts from a fresh manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syscfg/syscfg_notify_mgr.h"
#include "tests/support/harness.h"

namespace {

// A pass leaves its traces in a fixed order: the thread, then the id in the shared list, then,
// once hold is clear, the count. A test that has seen calls reach n can therefore count on n
// entries in threads.
class RecordingListener : public CSysCfgListener {
public:
    explicit RecordingListener(int id = 0, std::vector<int>* order = nullptr, std::mutex* m = nullptr)
        : m_id(id), m_order(order), m_orderMutex(m)
    {
    }
    void ActivateNewConfiguration() override
    {
        {
            // Released before the wait on hold, so a blocked pass does not keep m_mutex from
            // anyone who reads threads.
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.push_back(pthread_self());
        }
        if (m_order != nullptr) {
            std::lock_guard<std::mutex> lock(*m_orderMutex);
            m_order->push_back(m_id);
        }
        // Keeps the notifying thread inside this call, so that a test can make requests while a
        // pass is under way.
        while (hold.load())
            CPlatformServices::ThreadSleepMs(1);
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::vector<pthread_t> threads;
    std::mutex m_mutex;

private:
    int m_id;
    // Shared by several listeners and owned by the test; null when the order does not matter, and
    // then the mutex is not touched either.
    std::vector<int>* m_order;
    std::mutex* m_orderMutex;
};

// Asks for exactly n, not at least n: calls only grows, so a count already past n ends the wait
// with false.
bool CallsBecome(RecordingListener& l, int n)
{
    return sc_test::Eventually([&] { return l.calls.load() == n; }, 3000);
}

// Absence can only be watched for a while: true means no other count was seen within 300 ms.
bool CallsStayAt(RecordingListener& l, int n)
{
    return !sc_test::Eventually([&] { return l.calls.load() != n; }, 300);
}

TEST(SysCfgNotify, TwoLoadRequestsInARowGiveTwoActivationsOnTheNotifierThread)
{
    RecordingListener l;
    CSysCfgListener* list[1] = {&l};
    get_syscfg_notify_mgr()->Init(list, 1, true);
    ASSERT_TRUE(CallsBecome(l, 1));  // the start-up pass
    LoadAndActivateSysCfg(nullptr);
    LoadAndActivateSysCfg("ignored.kesl");
    // One start-up pass and two requests make 3; the look after it would catch a fourth.
    EXPECT_TRUE(CallsBecome(l, 3));
    EXPECT_TRUE(CallsStayAt(l, 3));
    std::lock_guard<std::mutex> lock(l.m_mutex);
    ASSERT_EQ(3u, l.threads.size());
    EXPECT_FALSE(pthread_equal(pthread_self(), l.threads[0]));
    EXPECT_TRUE(pthread_equal(l.threads[0], l.threads[1]));
    EXPECT_TRUE(pthread_equal(l.threads[0], l.threads[2]));
}

TEST(SysCfgNotify, RequestsDuringAPassAreNeitherLostNorMerged)
{
    RecordingListener l;
    l.hold = true;  // the start-up pass blocks, as the controller's listener may
    CSysCfgListener* list[1] = {&l};
    get_syscfg_notify_mgr()->Init(list, 1, true);
    ASSERT_TRUE(sc_test::Eventually([&] { return !l.threads.empty(); }, 3000));
    // Made on the same thread that clears hold below, so a request must return without waiting for
    // its pass.
    for (int i = 0; i < 3; ++i)
        LoadAndActivateSysCfg(nullptr);
    EXPECT_TRUE(CallsStayAt(l, 0));
    l.hold = false;
    // The held pass and three requests make 4; merged into one, the requests would stop the count
    // at 2.
    EXPECT_TRUE(CallsBecome(l, 4));
    EXPECT_TRUE(CallsStayAt(l, 4));
}

TEST(SysCfgNotify, WithoutStartUpLoadTheThreadSaysSoAndWaits)
{
    // Catch what the notifier thread prints on standard output.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Text already buffered must go to the real output, not into the pipe.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    RecordingListener l;
    CSysCfgListener* list[1] = {&l};
    get_syscfg_notify_mgr()->Init(list, 1, false);
    std::string said;
    const std::string want = "\nloadConfigOnStartup = NO\n";
    // The result is not asserted here: standard output has to be restored first, or the failure
    // message would end up in the pipe.
    sc_test::Eventually(
        [&] {
            // A poll without waiting keeps read from blocking, which would defeat the time limit
            // around it.
            pollfd pfd{fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 0) == 1) {
                char buf[256];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0)
                    said.append(buf, static_cast<size_t>(n));
            }
            return said.find(want) != std::string::npos;
        },
        3000);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(want, said);
    EXPECT_TRUE(CallsStayAt(l, 0));
    LoadAndActivateSysCfg(nullptr);
    EXPECT_TRUE(CallsBecome(l, 1));
}

TEST(SysCfgNotify, AFourthListenerIsRefusedAndListenersRunInSlotOrder)
{
    std::vector<int> order;
    std::mutex m;
    RecordingListener a(1, &order, &m), b(2, &order, &m), c(3, &order, &m), d(4, &order, &m);
    CSysCfgNotifyMgr* mgr = get_syscfg_notify_mgr();
    EXPECT_FALSE(mgr->RegisterCfgListener(nullptr));
    // Takes the first slot ahead of Init, so b and c fill the other two and d finds none.
    EXPECT_TRUE(mgr->RegisterCfgListener(&a));
    CSysCfgListener* list[3] = {&b, &c, &d};
    mgr->Init(list, 3, true);
    EXPECT_EQ(3, mgr->ListenerCount());
    EXPECT_FALSE(mgr->RegisterCfgListener(&d));
    // c runs last of the three, so its count also tells that a and b have finished the pass.
    ASSERT_TRUE(CallsBecome(c, 1));
    LoadAndActivateSysCfg(nullptr);
    ASSERT_TRUE(CallsBecome(c, 2));
    EXPECT_TRUE(CallsStayAt(d, 0));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 2, 3}), order);
}

TEST(SysCfgNotify, ARequestBeforeStartWaitsForTheThread)
{
    RecordingListener l;
    std::atomic<bool> returned{false};
    // Needs a thread of its own, since the request blocks until the Init below.
    std::thread early([&] {
        LoadAndActivateSysCfg(nullptr);
        returned = true;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return returned.load(); }, 200));
    EXPECT_FALSE(get_syscfg_notify_mgr()->IsReady());
    CSysCfgListener* list[1] = {&l};
    get_syscfg_notify_mgr()->Init(list, 1, true);
    EXPECT_TRUE(sc_test::Eventually([&] { return returned.load(); }, 3000));
    early.join();
    EXPECT_TRUE(CallsBecome(l, 2));  // start-up pass and the early request
    EXPECT_TRUE(CallsStayAt(l, 2));
}

TEST(SysCfgNotifyDeathTest, InitTwiceIsFatal)
{
    RecordingListener l;
    CSysCfgListener* list[1] = {&l};
    get_syscfg_notify_mgr()->Init(list, 1, false);
    // In the threadsafe style the child runs this test again from its top, so it makes the first
    // Init itself before the second one ends it.
    EXPECT_DEATH(get_syscfg_notify_mgr()->Init(list, 1, false), "!m_ready");
}

}  // namespace
