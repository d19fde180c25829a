/*
 * Lends name tables from a fixed pool of 16 and checks that each one comes back exactly once.
 * Tests borrow through Take, which notes the table in taken; TearDown releases whatever is noted
 * there, then drains and refills the pool. A test that releases a table itself, or calls Init
 * again, therefore also has to take it off that list. The two system tables stand outside the pool
 * and are never lent.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/system/nametable_manager.h"

namespace {

class NameTableManagerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mgr.Init()); }
    // Every test leaves the pool whole.
    void TearDown() override
    {
        for (CNameTable* nt : taken)
            mgr.ReleaseNameTable(nt);
        EXPECT_EQ(0u, mgr.InUse()) << "name tables still handed out";
        // A set, because a table that was on the free list twice would be handed out twice and
        // leave fewer than 16 distinct pointers.
        std::set<CNameTable*> all;
        for (int i = 0; i < NAME_TABLE_POOL_SIZE; ++i) {
            CNameTable* nt = mgr.AllocateNameTable();
            ASSERT_NE(nullptr, nt) << "pool short after test";
            all.insert(nt);
        }
        EXPECT_EQ(static_cast<size_t>(NAME_TABLE_POOL_SIZE), all.size());
        EXPECT_EQ(nullptr, mgr.AllocateNameTable());
        for (CNameTable* nt : all)
            mgr.ReleaseNameTable(nt);
    }
    CNameTable* Take()
    {
        CNameTable* nt = mgr.AllocateNameTable();
        if (nt != nullptr)
            taken.push_back(nt);
        return nt;
    }

    CNameTableManager mgr;
    std::vector<CNameTable*> taken;
};

TEST_F(NameTableManagerTest, SixteenTablesThenNone)
{
    std::set<CNameTable*> seen;
    for (int i = 0; i < 16; ++i) {
        CNameTable* nt = Take();
        ASSERT_NE(nullptr, nt) << i;
        EXPECT_TRUE(seen.insert(nt).second);
        EXPECT_NE(mgr.GetSystemShortNameTable(), nt);
        EXPECT_NE(mgr.GetSystemLongNameTable(), nt);
    }
    EXPECT_EQ(nullptr, mgr.AllocateNameTable());
    EXPECT_EQ(16u, mgr.InUse());
    EXPECT_EQ(16u, mgr.HighWater());
    EXPECT_EQ(1u, mgr.Misses());

    // A released table goes to the end of the free list and is lent again.
    CNameTable* back = taken[5];
    mgr.ReleaseNameTable(back);
    taken.erase(taken.begin() + 5);
    // The pool was empty, so the table just released is the only one that can be lent.
    EXPECT_EQ(back, Take());
}

TEST_F(NameTableManagerTest, ReleasingSystemTablesNullOrTwiceChangesNothing)
{
    CNameTable* a = Take();
    CNameTable* b = Take();
    ASSERT_NE(nullptr, b);
    mgr.ReleaseNameTable(nullptr);
    mgr.ReleaseNameTable(mgr.GetSystemShortNameTable());
    mgr.ReleaseNameTable(mgr.GetSystemLongNameTable());
    EXPECT_EQ(2u, mgr.InUse());

    mgr.ReleaseNameTable(a);
    mgr.ReleaseNameTable(a);  // second release must not put it on the free list twice
    taken.erase(taken.begin());
    EXPECT_EQ(1u, mgr.InUse());

    // A table that does not belong to the pool must be neither counted nor changed.
    CNameTable foreign;
    mgr.ReleaseNameTable(&foreign);
    EXPECT_EQ(1u, mgr.InUse());
    EXPECT_EQ(nullptr, foreign.Parent);
}

TEST_F(NameTableManagerTest, AllocationDoesNotClearAndSystemTablesStartUsable)
{
    CNameTable* nt = Take();
    ASSERT_TRUE(nt->SetName(NAME_SOURCE, 0, "Keep"));
    mgr.ReleaseNameTable(nt);
    taken.clear();
    // Fifteen others are ahead of it on the free list now.
    CNameTable* again = nullptr;
    for (int i = 0; i < 16; ++i)
        again = Take();
    ASSERT_EQ(nt, again);
    // The name set by the previous borrower is still there, so whoever needs an empty table has to
    // clear it.
    EXPECT_STREQ("Keep", again->GetName(NAME_SOURCE, 0));

    CNameTable* sys = mgr.GetSystemShortNameTable();
    EXPECT_EQ(sys, mgr.GetSystemShortNameTable());
    EXPECT_NE(mgr.GetSystemShortNameTable(), mgr.GetSystemLongNameTable());
    // Before anything is set, an index maps to itself.
    EXPECT_EQ(7, sys->GetSystemIndex(NAME_SOURCE, 7));
    EXPECT_STREQ("", mgr.GetSystemLongNameTable()->GetName(NAME_DESTINATION, 63));
}

TEST_F(NameTableManagerTest, InitAgainRefillsThePool)
{
    for (int i = 0; i < 16; ++i)
        Take();
    ASSERT_TRUE(mgr.Init());
    // Init has taken back all 16, so the old pointers must go, or TearDown would release tables
    // that this test no longer holds.
    taken.clear();
    EXPECT_EQ(0u, mgr.InUse());
    EXPECT_NE(nullptr, Take());
}

TEST(NameTableManagerLifecycle, AllocateBeforeInitIsFatal)
{
    EXPECT_DEATH(
        {
            CNameTableManager mgr;
            mgr.AllocateNameTable();
        },
        "Initd");
}

}  // namespace
