// The per-protocol update queue and the protocol thread handshake.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_thread.h"
#include "common/routing/update_manager.h"
#include "tests/common/routing/rig.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"

namespace {

using routing_test::kQuietMs;
using routing_test::kWaitMs;

// Queues are large (1200 records); they live for the process.
CUpdateManager* NewQueue(bool cancel)
{
    CUpdateManager* q = routing_test::Keep(new CUpdateManager);
    q->InitResources();
    q->Init(cancel);
    return q;
}

std::vector<CUpdate> Drain(CUpdateManager* q)
{
    std::vector<CUpdate> out;
    while (q->QueuedCount() > 0) {
        CUpdate u;
        if (q->WaitForUpdate(&u))
            out.push_back(u);
    }
    return out;
}

TEST(UpdateQueue, SupersededUpdatesAreCancelled)
{
    CUpdateManager* q = NewQueue(true);

    // Route updates of one destination merge into one, at the newest place.
    q->AddRouteUpdate(5, 0x0001);
    q->AddRouteUpdate(6, 0x0001);
    q->AddRouteUpdate(5, 0x0002);
    q->AddRouteUpdate(5, 0x0001);
    std::vector<CUpdate> u = Drain(q);
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(6, u[0].Destination);
    EXPECT_EQ(5, u[1].Destination);
    EXPECT_EQ(0x0003, u[1].Levels);
    EXPECT_EQ(UPDATETYPE_ROUTEUPDATE, u[1].Type);

    // A newer take supersedes an older take only on the levels it names.
    q->AddRouteTake(2, 0x0003, 7);
    q->AddRouteTake(2, 0x0001, 9);
    q->AddRouteTake(3, 0x0001, 1);
    q->AddRouteTake(3, 0x0001, 2);
    u = Drain(q);
    ASSERT_EQ(3u, u.size());
    EXPECT_EQ(0x0002, u[0].Levels);
    EXPECT_EQ(7u, u[0].UpdateArgument);
    EXPECT_EQ(0x0001, u[1].Levels);
    EXPECT_EQ(9u, u[1].UpdateArgument);
    EXPECT_EQ(3, u[2].Destination);
    EXPECT_EQ(2u, u[2].UpdateArgument);

    // Only the newest lock take and lock update of a destination wait; kinds
    // do not cancel each other; salvos and device status never cancel.
    q->AddLockUpdate(4);
    q->AddLockTake(4, LOCK_ENABLED);
    q->AddLockUpdate(4);
    q->AddLockTake(4, LOCK_DISABLED);
    q->AddSalvoRequest(3);
    q->AddSalvoRequest(3);
    q->AddDeviceStatusChange(9, 1);
    q->AddDeviceStatusChange(9, 1);
    q->AddRouteUpdate(4, 0x0001);
    u = Drain(q);
    ASSERT_EQ(7u, u.size());
    EXPECT_EQ(UPDATETYPE_LOCKUPDATE, u[0].Type);
    EXPECT_EQ(UPDATETYPE_LOCKTAKE, u[1].Type);
    EXPECT_EQ(static_cast<uint32_t>(LOCK_DISABLED), u[1].UpdateArgument);
    EXPECT_EQ(UPDATETYPE_SALVOREQ, u[2].Type);
    EXPECT_EQ(64, u[2].Destination);
    EXPECT_EQ(UPDATETYPE_SALVOREQ, u[3].Type);
    EXPECT_EQ(UPDATETYPE_DEVICESTATUS, u[4].Type);
    EXPECT_EQ(9u, u[4].UpdateArgument);
    EXPECT_EQ(1u, u[4].UpdateArgument2);
    EXPECT_EQ(UPDATETYPE_ROUTEUPDATE, u[6].Type);
    EXPECT_EQ(1200, q->FreeCount());
}

TEST(UpdateQueue, ARecordQueuedFirstIsSupersededByTheNewerOnesAsIfQueuedInTime)
{
    const int kPool = CUpdateManager::kPoolSize;
    CUpdateManager* q = NewQueue(true);
    CUpdate* spare = q->SpareIfIdle();
    ASSERT_NE(nullptr, spare);
    EXPECT_EQ(kPool - 1, q->FreeCount());
    q->GiveBackSpare(spare);
    EXPECT_EQ(kPool, q->FreeCount());

    // Set aside while idle; meanwhile newer records come.
    spare = q->SpareIfIdle();
    q->AddRouteUpdate(6, 0x0001);
    q->AddRouteUpdate(5, 0x0002);
    EXPECT_EQ(nullptr, q->SpareIfIdle());  // not idle any more
    spare->Type = UPDATETYPE_ROUTEUPDATE;
    spare->Destination = 5;
    spare->Levels = 0x0001;
    spare->UpdateArgument = 0;
    q->QueueFirst(spare);  // merged into the newer record of destination 5, at its place
    std::vector<CUpdate> u = Drain(q);
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(6, u[0].Destination);
    EXPECT_EQ(5, u[1].Destination);
    EXPECT_EQ(0x0003, u[1].Levels);

    spare = q->SpareIfIdle();
    q->AddRouteUpdate(7, 0x0001);
    spare->Type = UPDATETYPE_LOCKUPDATE;
    spare->Destination = 2;
    spare->Levels = 0;
    q->QueueFirst(spare);  // nothing newer of its kind: ahead of the rest
    u = Drain(q);
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(UPDATETYPE_LOCKUPDATE, u[0].Type);
    EXPECT_EQ(2, u[0].Destination);
    EXPECT_EQ(7, u[1].Destination);
    EXPECT_EQ(kPool, q->FreeCount());
}

TEST(UpdateQueue, WithoutCancellingEveryRecordStays)
{
    CUpdateManager* q = NewQueue(false);
    q->AddRouteUpdate(5, 0x0001);
    q->AddRouteUpdate(5, 0x0001);
    EXPECT_EQ(2, q->QueuedCount());
}

TEST(UpdateQueue, WakeUpForACancelledRecordFindsNothing)
{
    CUpdateManager* q = NewQueue(true);
    q->AddRouteUpdate(1, 0x0001);
    q->AddRouteUpdate(1, 0x0002);  // two posts, one record
    CUpdate u;
    EXPECT_TRUE(q->WaitForUpdate(&u));
    EXPECT_EQ(0x0003, u.Levels);
    EXPECT_FALSE(q->WaitForUpdate(&u));
}

TEST(UpdateQueue, InitEmptiesTheQueue)
{
    CUpdateManager* q = NewQueue(true);
    for (int i = 0; i < 10; ++i)
        q->AddSalvoRequest(i);
    q->Init(true);
    EXPECT_EQ(0, q->QueuedCount());
    EXPECT_EQ(1200, q->FreeCount());
}

TEST(UpdateQueue, FullQueueMakesPosterWaitAndLosesNothing)
{
    CUpdateManager* q = NewQueue(true);
    for (int i = 0; i < 1200; ++i)
        ASSERT_TRUE(q->AddSalvoRequest(i));
    EXPECT_EQ(0, q->FreeCount());

    std::atomic<int> added{0};
    std::thread writer([&] {
        for (int i = 1200; i < 1210; ++i)
            if (q->AddSalvoRequest(i))
                ++added;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return added.load() > 0; }, kQuietMs));
    EXPECT_GE(q->WriterWaits(), 1);

    // The reader drains: the writer gets through, every record in order.
    std::vector<uint32_t> seen;
    while (seen.size() < 1210) {
        CUpdate u;
        if (q->WaitForUpdate(&u))
            seen.push_back(u.UpdateArgument);
    }
    writer.join();
    EXPECT_EQ(10, added.load());
    for (uint32_t i = 0; i < 1210; ++i)
        ASSERT_EQ(i, seen[i]);
    EXPECT_EQ(1200, q->HighWater());
    EXPECT_EQ(1200, q->FreeCount());
}

TEST(UpdateQueue, ShutdownReleasesABlockedPosterWithFailure)
{
    CUpdateManager* q = NewQueue(true);
    for (int i = 0; i < 1200; ++i)
        q->AddSalvoRequest(i);
    std::atomic<int> result{-1};
    std::thread writer([&] { result = q->AddRouteUpdate(1, 1) ? 1 : 0; });
    EXPECT_TRUE(sc_test::Eventually([&] { return q->WriterWaits() == 1; }, kWaitMs));
    q->Shutdown();
    writer.join();
    EXPECT_EQ(0, result.load());
    // Full and shut down: fails at once. With a free record it still queues.
    EXPECT_FALSE(q->AddLockUpdate(1));
    CUpdate u;
    EXPECT_TRUE(q->WaitForUpdate(&u));
    EXPECT_TRUE(q->AddLockUpdate(1));
    // The next configuration discards it all.
    q->Init(true);
    EXPECT_EQ(1200, q->FreeCount());
    EXPECT_TRUE(q->AddLockUpdate(1));
}

TEST(UpdateQueue, LifecycleMisuseIsFatal)
{
    EXPECT_DEATH({ CUpdateManager q; q.Init(true); }, "_Init");
    EXPECT_DEATH({ CUpdateManager q; q.Shutdown(); }, "_Init");
    EXPECT_DEATH(
        {
            CUpdateManager q;
            q.InitResources();
            q.InitResources();
        },
        "!_Init");
}

// ------------------------------------------------------------ threads

// Counts its thread bodies; each loops until told to stop.
class CCountingThread : public CProtocolThread {
public:
    std::atomic<int> protocolRuns{0}, protocolExits{0}, updateRuns{0}, updateExits{0};
    std::atomic<bool> holdUpdateExit{false};
    void ProcessProtocol() override
    {
        ++protocolRuns;
        while (ProtocolThreadAlive())
            CPlatformServices::ThreadSleepMs(1);
        ++protocolExits;
    }
    void ProcessUpdates() override
    {
        ++updateRuns;
        while (UpdateThreadAlive() || holdUpdateExit)
            CPlatformServices::ThreadSleepMs(1);
        ++updateExits;
    }
    void ProcessShutdown() override {}
};

TEST(ProtocolThread, StartShutdownCompleteCycles)
{
    CCountingThread* t = routing_test::Keep(new CCountingThread);  // its threads live on
    t->InitResources("T", 10, 10);
    EXPECT_FALSE(sc_test::Eventually([&] { return t->protocolRuns > 0 || t->updateRuns > 0; }, kQuietMs));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        t->Start();
        EXPECT_TRUE(t->IsStarted());
        ASSERT_TRUE(sc_test::Eventually([&] { return t->protocolRuns == cycle && t->updateRuns == cycle; }, kWaitMs));
        t->holdUpdateExit = true;
        t->Shutdown();
        EXPECT_FALSE(t->ProtocolThreadAlive());
        EXPECT_FALSE(t->UpdateThreadAlive());
        // ShutdownComplete waits for both bodies, however long one takes.
        std::atomic<bool> complete{false};
        std::thread waiter([&] {
            t->ShutdownComplete();
            complete = true;
        });
        EXPECT_FALSE(sc_test::Eventually([&] { return complete.load(); }, kQuietMs));
        t->holdUpdateExit = false;
        waiter.join();
        EXPECT_EQ(cycle, t->protocolExits.load());
        EXPECT_EQ(cycle, t->updateExits.load());
        EXPECT_FALSE(t->IsStarted());
    }
}

TEST(ProtocolThread, LifecycleMisuseIsFatal)
{
    EXPECT_DEATH({ CCountingThread t; t.Start(); }, "_Init");
    EXPECT_DEATH({ CCountingThread t; t.InitResources(nullptr, 10, 10); }, "prot_name != __null");
    EXPECT_DEATH(
        {
            CCountingThread* t = new CCountingThread;
            t->InitResources("T", 10, 10);
            t->Start();
            t->Start();
        },
        "!_Started");
    EXPECT_DEATH(
        {
            CCountingThread* t = new CCountingThread;
            t->InitResources("T", 10, 10);
            t->ShutdownComplete();
        },
        "_Shutdown");
}

// ------------------------------------------------------------ updates sent by the notifier

// Every send of any such port in the process, in order.
std::atomic<int> g_sendStamp{0};

// A connection whose immediate write the test controls: it takes the bytes
// (ready), takes nothing (full), or holds the writer until released and
// then does one of the two.
class CHoldPort : public sc_test::MemoryPort {
public:
    enum eMode { READY, FULL, HOLD_THEN_SEND, HOLD_THEN_FULL };

    explicit CHoldPort(int id) : MemoryPort(PORT_TYPE_TCP_SERVER, id) {}

    bool SendsWithoutWaiting() override { return true; }
    eSendIfReady SendIfReady(unsigned char* data, int length) override
    {
        std::unique_lock<std::mutex> lock(m_m);
        ++m_tries;
        const eMode mode = m_mode;
        if (mode == HOLD_THEN_SEND || mode == HOLD_THEN_FULL) {
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_released; });
            m_held = false;
            m_released = false;
            m_mode = READY;
        }
        lock.unlock();
        if (mode == FULL || mode == HOLD_THEN_FULL)
            return SENDIFREADY_NOTHING;
        return Send(data, length) ? SENDIFREADY_SENT : SENDIFREADY_FAILED;
    }
    bool Send(unsigned char* data, int length) override
    {
        m_lastStamp = ++g_sendStamp;
        return MemoryPort::Send(data, length);
    }

    void SetMode(eMode mode)
    {
        std::lock_guard<std::mutex> lock(m_m);
        m_mode = mode;
    }
    bool WaitHeld(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_m);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_m);
        m_released = true;
        m_cv.notify_all();
    }
    int Tries()
    {
        std::lock_guard<std::mutex> lock(m_m);
        return m_tries;
    }
    int LastStamp() const { return m_lastStamp.load(); }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    eMode m_mode = READY;
    bool m_held = false;
    bool m_released = false;
    int m_tries = 0;
    std::atomic<int> m_lastStamp{0};
};

// A Zelnor-kind protocol whose updates are one line each on its peer port:
// "U<dest>,<src>\r" and "L<dest>,<lock>\r", numbered from 1.
class CWireProtocol : public routing_test::CTestProtocol {
public:
    explicit CWireProtocol(const char* name) : CTestProtocol(PROTOCOL_ZELNOR, name) {}
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel) override
    {
        return Line("U%u,%u\r", dest + 1u, src + 1u);
    }
    bool SendLockUpdate(TSrcDest dest, TDestLock lock) override
    {
        return Line("L%u,%u\r", dest + 1u, lock == LOCK_ENABLED ? 1u : 0u);
    }

private:
    bool Line(const char* format, unsigned a, unsigned b)
    {
        char line[32];
        const int n = snprintf(line, sizeof line, format, a, b);
        return SendToPeer(GetPeerPort(), reinterpret_cast<unsigned char*>(line), n);
    }
};

// Two running wire protocols, each on its own connected port; a and b.
struct SWireRig {
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    CWireProtocol* prot[2];
    CHoldPort* port[2];

    SWireRig()
    {
        routing_test::OpenStore(routing_test::Keep(new sc_test::CardRoot));
        const char* const names[2] = {"W0", "W1"};
        for (int i = 0; i < 2; ++i) {
            prot[i] = routing_test::Keep(new CWireProtocol(names[i]));
            pm.RegisterTestProtocol(prot[i]);
        }
        devices.Init();
        pm.Init(&config, &devices, nullptr);
        pm.SetRouteTableMode(RT_MODE_SC);
        for (int i = 0; i < 2; ++i) {
            CProtocol* p = pm.AllocateProtocol(PROTOCOL_ZELNOR);
            EXPECT_EQ(prot[i], p);
            p->Init(&pm);
            port[i] = routing_test::Keep(new CHoldPort(i));
            EXPECT_TRUE(pm.AddProtocolOnPort(p, port[i]));
        }
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }
};

TEST(UpdatesFromTheNotifier, AnIdleUpdatePathSendsOnTheNotifyingThreadRequesterLast)
{
    SWireRig* r = routing_test::Keep(new SWireRig);
    CWireProtocol *a = r->prot[0], *b = r->prot[1];

    // Sent before the take returns: no update thread was woken for it.
    ASSERT_TRUE(a->ReceiveXptTake(3, 10, 0x0001));
    EXPECT_EQ("U11,4\r", r->port[1]->Sent());
    EXPECT_EQ("U11,4\r", r->port[0]->Sent());
    EXPECT_LT(r->port[1]->LastStamp(), r->port[0]->LastStamp());  // the requester hears last

    ASSERT_TRUE(b->ReceiveLockTake(5, LOCK_ENABLED));
    EXPECT_EQ("U11,4\rL6,1\r", r->port[0]->Sent());
    EXPECT_EQ("U11,4\rL6,1\r", r->port[1]->Sent());
    for (CWireProtocol* p : r->prot) {
        EXPECT_EQ(2, p->InlineHandledCount());
        EXPECT_EQ(0, p->InlineQueuedCount());
        EXPECT_EQ(0, p->GetUpdateManager().HighWater());  // nothing was ever queued
    }
}

TEST(UpdatesFromTheNotifier, AnUpdateOfMoreThanOneMessageGoesToTheUpdateThread)
{
    SWireRig* r = routing_test::Keep(new SWireRig);
    CWireProtocol* a = r->prot[0];
    ASSERT_TRUE(a->ReceiveXptTake(1, 10, 0x0001));
    ASSERT_TRUE(a->ReceiveXptTake(2, 10, 0x0002));
    r->port[1]->TakeSent();
    const int handled = r->prot[1]->InlineHandledCount();

    r->pm.NotifyRouteUpdate(10, 0x0003);  // two sources: two lines
    EXPECT_TRUE(r->port[1]->WaitSent("U11,3\r", kWaitMs));
    EXPECT_EQ("U11,2\rU11,3\r", r->port[1]->Sent());
    EXPECT_EQ(handled, r->prot[1]->InlineHandledCount());
    EXPECT_EQ(1, r->prot[1]->InlineQueuedCount());
}

// While b's update for destination 11 is held on the notifying thread, two
// more takes are notified: they queue, and whether the held one then goes
// out or finds the connection full (and is queued after all), b's peer
// hears the three in the table's order.
struct SHoldCase {
    const char* name;
    CHoldPort::eMode mode;
    int handled;
    int queued;
};

TEST(UpdatesFromTheNotifier, NothingOvertakesAnUpdateHeldOnTheNotifyingThread)
{
    const SHoldCase kCases[] = {
        {"held_then_sent", CHoldPort::HOLD_THEN_SEND, 1, 0},
        {"held_then_full", CHoldPort::HOLD_THEN_FULL, 0, 1},
    };
    for (const SHoldCase& c : kCases) {
        SCOPED_TRACE(c.name);
        SWireRig* r = routing_test::Keep(new SWireRig);
        CWireProtocol *a = r->prot[0], *b = r->prot[1];
        r->port[1]->SetMode(c.mode);
        std::thread first([&] { a->ReceiveXptTake(1, 10, 0x0001); });
        ASSERT_TRUE(r->port[1]->WaitHeld(kWaitMs));
        ASSERT_TRUE(a->ReceiveXptTake(2, 11, 0x0001));
        ASSERT_TRUE(a->ReceiveXptTake(3, 12, 0x0001));
        EXPECT_TRUE(r->port[1]->Sent().empty());
        EXPECT_EQ(1, r->port[1]->Tries());  // the busy path was not even tried
        r->port[1]->Release();
        first.join();
        EXPECT_TRUE(r->port[1]->WaitSent("U13,4\r", kWaitMs));
        EXPECT_EQ("U11,2\rU12,3\rU13,4\r", r->port[1]->Sent());
        EXPECT_EQ(c.handled, b->InlineHandledCount());
        EXPECT_EQ(c.queued, b->InlineQueuedCount());
        EXPECT_EQ(0, b->GetUpdateManager().QueuedCount());
    }
}

TEST(UpdatesFromTheNotifier, AFullConnectionLeavesUpdatesToTheUpdateThreadInOrder)
{
    SWireRig* r = routing_test::Keep(new SWireRig);
    CWireProtocol *a = r->prot[0], *b = r->prot[1];
    r->port[1]->SetMode(CHoldPort::FULL);
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(a->ReceiveXptTake(static_cast<TSrcDest>(k), static_cast<TSrcDest>(k % 4), 0x0001));
    // Each destination's last update tells its last source, after every
    // earlier one of that destination.
    ASSERT_TRUE(r->port[1]->WaitSent("U4,20\r", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return b->GetUpdateManager().QueuedCount() == 0; }, kWaitMs));
    const std::string sent = r->port[1]->Sent();
    for (int d = 0; d < 4; ++d) {
        size_t last = 0;
        for (int k = d; k < 20; k += 4) {
            const std::string line = "U" + std::to_string(d + 1) + "," + std::to_string(k + 1) + "\r";
            const size_t at = sent.find(line);
            if (at == std::string::npos)
                continue;  // superseded while queued
            EXPECT_GE(at, last) << line << " in " << sent;
            last = at;
        }
        const std::string final = "U" + std::to_string(d + 1) + "," + std::to_string(d + 17) + "\r";
        EXPECT_NE(std::string::npos, sent.find(final)) << sent;
    }
    EXPECT_EQ(0, b->InlineHandledCount());
    EXPECT_GE(b->InlineQueuedCount(), 1);
    EXPECT_EQ(20, a->InlineHandledCount());  // a's own connection takes them at once
}

}  // namespace
