/*
 * Tests a pool of fixed-size data blocks that are shared by registered users, and the bytes a
 * transmit item writes for sending. A block without users goes back through ReleaseDataBlock; one
 * with users goes back when the last of them is removed. With the pool empty, GetDataBlock waits
 * while TryGetDataBlock returns null, and Shutdown ends the wait with null. The fixture checks
 * after each pool test that no block or user record is still out, so a test must return them or
 * call Init before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/zire/data_block.h"
#include "tests/support/harness.h"

namespace {

class DataBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        m.InitResources();
        m.Init();
    }
    void TearDown() override
    {
        // Every test gives back what it took.
        EXPECT_EQ(m.BlocksInUse(), 0);
        EXPECT_EQ(m.UsersInUse(), 0);
    }
    CDataBlockManager m;
    // Only the addresses of these serve, as distinct user identities; their values play no part.
    int a = 1, b = 2, c = 3;
};

TEST_F(DataBlocks, LengthAboveBlockSizeIsRefusedAtOnce)
{
    unsigned char* data = nullptr;
    EXPECT_EQ(m.GetDataBlock(&data, 521), nullptr);
    void* blk = m.GetDataBlock(&data, 520);
    ASSERT_NE(blk, nullptr);
    ASSERT_NE(data, nullptr);
    data[519] = 0x5A;  // the whole length is the caller's
    EXPECT_EQ(m.BlocksInUse(), 1);
    EXPECT_TRUE(m.ReleaseDataBlock(blk));
}

TEST_F(DataBlocks, FreedOnlyWhenLastUserLeaves)
{
    unsigned char* data = nullptr;
    void* blk = m.GetDataBlock(&data, 10);
    ASSERT_TRUE(m.SetBlockUser(blk, &a));
    ASSERT_TRUE(m.SetBlockUser(blk, &b));
    ASSERT_TRUE(m.SetBlockUser(blk, &c));
    EXPECT_FALSE(m.ReleaseDataBlock(blk));  // still has users: stays
    EXPECT_TRUE(m.RemoveBlockUser(blk, &a));
    EXPECT_TRUE(m.RemoveBlockUser(blk, &b));
    EXPECT_EQ(m.BlocksInUse(), 1);
    EXPECT_FALSE(m.RemoveBlockUser(blk, &a));  // not a user any more
    EXPECT_TRUE(m.RemoveBlockUser(blk, &c));
    EXPECT_EQ(m.BlocksInUse(), 0);
    // The high-water mark keeps the peak of three users although all of them have left.
    EXPECT_EQ(m.UsersHighWater(), 3);
    // A freed block takes no users.
    EXPECT_FALSE(m.SetBlockUser(blk, &a));
}

TEST_F(DataBlocks, AllBlocksOutThenTryMissesAndShutdownWakesWaiter)
{
    std::vector<void*> taken;
    unsigned char* data = nullptr;
    for (int i = 0; i < DATA_BLOCK_COUNT; ++i) {
        void* blk = m.GetDataBlock(&data, 1);
        ASSERT_NE(blk, nullptr) << i;
        taken.push_back(blk);
    }
    EXPECT_FALSE(m.HasFreeBlocks());
    EXPECT_EQ(m.TryGetDataBlock(&data, 1), nullptr);
    EXPECT_EQ(m.BlocksMissed(), 1u);
    EXPECT_EQ(m.BlocksHighWater(), DATA_BLOCK_COUNT);

    std::atomic<bool> returned(false);
    // Starts as a non-null pointer so that the null checked after the join must have come from
    // GetDataBlock.
    void* got = &a;
    std::thread waiter([&] {
        unsigned char* d = nullptr;
        got = m.GetDataBlock(&d, 1);
        returned = true;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return returned.load(); }, 50));  // it waits
    m.Shutdown();
    ASSERT_TRUE(sc_test::Eventually([&] { return returned.load(); }, 2000));
    waiter.join();
    EXPECT_EQ(got, nullptr);
    for (void* blk : taken)
        m.ReleaseDataBlock(blk);
    EXPECT_FALSE(m.HasFreeBlocks());  // shut down until the next Init
    m.Init();
    EXPECT_TRUE(m.HasFreeBlocks());
}

TEST_F(DataBlocks, InitTakesBackEverythingLent)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        unsigned char* data = nullptr;
        for (int i = 0; i < 100; ++i) {
            void* blk = m.GetDataBlock(&data, 1);
            m.SetBlockUser(blk, &a);
        }
        EXPECT_EQ(m.BlocksInUse(), 100);
        m.Init();  // Reset: all blocks and user records back, count restored
        EXPECT_EQ(m.BlocksInUse(), 0);
        EXPECT_EQ(m.UsersInUse(), 0);
    }
}

TEST(TransmitItem, GetDataWritesHeaderAndPayloadOrNothing)
{
    unsigned char payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CTransmitItem t;
    EXPECT_EQ(t.Timeout, 320);
    EXPECT_EQ(t.MaxRetries, 3);
    EXPECT_EQ(t.TimerID, -1);
    t.SetDataPointer(payload, 10);
    t.SetDataHeader(1, 7, 9);
    unsigned char out[20] = {};
    // The header takes 5 bytes and the payload 10, so 14 is one short and must leave out
    // untouched.
    EXPECT_EQ(t.GetData(out, 14), 0);
    EXPECT_EQ(out[0], 0);  // nothing written
    ASSERT_EQ(t.GetData(out, 15), 15);
    const unsigned char want[15] = {1, 7, 9, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(memcmp(out, want, 15), 0);
    // The offset leaves a gap of 3 bytes between header and payload: 5 + 3 + 10 = 18 bytes are
    // needed, and the payload's first byte lands at index 8.
    t.Offset = 3;
    EXPECT_EQ(t.GetData(out, 17), 0);
    ASSERT_EQ(t.GetData(out, 18), 18);
    EXPECT_EQ(out[8], 1);
}

}  // namespace
