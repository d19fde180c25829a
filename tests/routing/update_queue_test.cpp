// The per-protocol update queue and the protocol thread handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/routing/protocol_thread.h"
#include "common/routing/update_manager.h"
#include "tests/routing/rig.h"
#include "tests/support/harness.h"

namespace {

using routing_test::kQuietMs;
using routing_test::kWaitMs;

// Queues are large (1200 records); they live for the process.
CUpdateManager* NewQueue(bool cancel)
{
    // InitResources has to run before Init, which otherwise fails its _Init check. The flag given
    // to Init decides whether a newer record may merge with or replace one that still waits.
    CUpdateManager* q = routing_test::Keep(new CUpdateManager);
    q->InitResources();
    q->Init(cancel);
    return q;
}

// Empties the queue in order. QueuedCount counts records, not wake-ups, so merged updates leave
// surplus wake-ups behind. The next Drain meets those first as false returns, and the inner check
// skips them.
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
    // Four adds leave two records: 5 is requeued behind 6 when level 0x0002 arrives, 0x0001 |
    // 0x0002 gives 0x0003, and the repeated 0x0001 adds nothing.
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
    // The take with argument 9 removes level 0x0001 from the one with argument 7, which keeps
    // 0x0002. The first take of destination 3 loses its only level and disappears, so three of
    // four records remain.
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
    // Nine adds give seven records, because one lock update and one lock take were replaced by
    // newer ones.
    ASSERT_EQ(7u, u.size());
    EXPECT_EQ(UPDATETYPE_LOCKUPDATE, u[0].Type);
    EXPECT_EQ(UPDATETYPE_LOCKTAKE, u[1].Type);
    EXPECT_EQ(static_cast<uint32_t>(LOCK_DISABLED), u[1].UpdateArgument);
    EXPECT_EQ(UPDATETYPE_SALVOREQ, u[2].Type);
    // The 3 passed in is not the destination: the request is queued under 64, and its own number
    // travels in UpdateArgument, which the full-queue test reads.
    EXPECT_EQ(64, u[2].Destination);
    EXPECT_EQ(UPDATETYPE_SALVOREQ, u[3].Type);
    EXPECT_EQ(UPDATETYPE_DEVICESTATUS, u[4].Type);
    EXPECT_EQ(9u, u[4].UpdateArgument);
    EXPECT_EQ(1u, u[4].UpdateArgument2);
    EXPECT_EQ(UPDATETYPE_ROUTEUPDATE, u[6].Type);
    // Replaced records must return to the free pool as well as drained ones. Of 17 adds so far, 12
    // records were drained and 5 were absorbed by newer ones.
    EXPECT_EQ(1200, q->FreeCount());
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
    // The second wake-up returns false instead of blocking. A reader has to take false as "look
    // again", not as an error.
    EXPECT_FALSE(q->WaitForUpdate(&u));
}

TEST(UpdateQueue, InitEmptiesTheQueue)
{
    CUpdateManager* q = NewQueue(true);
    for (int i = 0; i < 10; ++i)
        q->AddSalvoRequest(i);
    // Init on a queue in use also returns the ten waiting records to the free pool.
    q->Init(true);
    EXPECT_EQ(0, q->QueuedCount());
    EXPECT_EQ(1200, q->FreeCount());
}

TEST(UpdateQueue, FullQueueMakesPosterWaitAndLosesNothing)
{
    CUpdateManager* q = NewQueue(true);
    // Salvo requests do not cancel each other, so these take up each of the 1200 records even with
    // cancelling on.
    for (int i = 0; i < 1200; ++i)
        ASSERT_TRUE(q->AddSalvoRequest(i));
    EXPECT_EQ(0, q->FreeCount());

    std::atomic<int> added{0};
    std::thread writer([&] {
        for (int i = 1200; i < 1210; ++i)
            if (q->AddSalvoRequest(i))
                ++added;
    });
    // The poster has to stay blocked here; a single successful add in this time would mean a full
    // queue had taken a record.
    EXPECT_FALSE(sc_test::Eventually([&] { return added.load() > 0; }, kQuietMs));
    EXPECT_GE(q->WriterWaits(), 1);

    // The reader drains: the writer gets through, every record in order.
    std::vector<uint32_t> seen;
    // Counts what was received instead of using Drain: the writer is still adding, so an empty
    // queue for a moment does not mean the end.
    while (seen.size() < 1210) {
        CUpdate u;
        if (q->WaitForUpdate(&u))
            seen.push_back(u.UpdateArgument);
    }
    // The last record can be read before the writer has incremented its counter, so the join must
    // precede the check of added.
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
    // -1 means the poster has not returned yet, 0 that it was refused and 1 that its record was
    // queued.
    std::atomic<int> result{-1};
    std::thread writer([&] { result = q->AddRouteUpdate(1, 1) ? 1 : 0; });
    // Shutdown must find the writer already blocked, or the test would only show that a later add
    // fails.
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
    // Each statement runs in a child process, so the abort does not end the test run. The string
    // must match the text of the failed assertion.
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
    // Written by the protocol and update threads and read by the test thread, hence atomic.
    std::atomic<int> protocolRuns{0}, protocolExits{0}, updateRuns{0}, updateExits{0};
    // Keeps the update body running after its alive flag has dropped, so a test can make one of
    // the two bodies finish late.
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
    // InitResources alone must not run either body; they wait for Start.
    EXPECT_FALSE(sc_test::Eventually([&] { return t->protocolRuns > 0 || t->updateRuns > 0; }, kQuietMs));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        t->Start();
        EXPECT_TRUE(t->IsStarted());
        // Each Start runs each body once, so the totals equal the cycle number.
        ASSERT_TRUE(sc_test::Eventually([&] { return t->protocolRuns == cycle && t->updateRuns == cycle; }, kWaitMs));
        // Must be set before Shutdown, or the update body could leave before the wait is observed.
        t->holdUpdateExit = true;
        t->Shutdown();
        EXPECT_FALSE(t->ProtocolThreadAlive());
        EXPECT_FALSE(t->UpdateThreadAlive());
        // ShutdownComplete waits for both bodies, however long one takes.
        std::atomic<bool> complete{false};
        // ShutdownComplete blocks until the update body ends, and this thread is the one that lets
        // it end. Called directly here, it would not return.
        std::thread waiter([&] {
            t->ShutdownComplete();
            complete = true;
        });
        EXPECT_FALSE(sc_test::Eventually([&] { return complete.load(); }, kQuietMs));
        t->holdUpdateExit = false;
        waiter.join();
        EXPECT_EQ(cycle, t->protocolExits.load());
        EXPECT_EQ(cycle, t->updateExits.load());
        // Start demands a stopped object, so this is what allows the next cycle.
        EXPECT_FALSE(t->IsStarted());
    }
}

TEST(ProtocolThread, LifecycleMisuseIsFatal)
{
    EXPECT_DEATH({ CCountingThread t; t.Start(); }, "_Init");
    // g++ expands NULL to __null, and the assertion text shows the expanded form.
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

}  // namespace
