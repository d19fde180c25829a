// The fixed pool: lending in rotation, its figures, the fault hook, the form
// over objects that live elsewhere, and the census that walks every pool.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "common/base/fixed_pool.h"
#include "tests/support/resident_pages.h"

namespace {

// Deriving from CLinkItem lets a borrower link a lent record into a list of its own.
struct Rec : CLinkItem {
    int value = 0;
};

typedef CFixedPool<Rec, 4> TPool;

// Turns a record into its slot number by its distance from slot 0, so that the lending order can
// be compared as numbers. A failed take shows as -1. The record must belong to this pool, since
// the difference has no meaning across arrays.
int Index(TPool& pool, const Rec* r)
{
    return r == nullptr ? -1 : static_cast<int>(r - &pool.At(0));
}

// Returns the names in census order, at most 16 of them; with all set, the unlisted pools are
// included.
std::vector<std::string> CensusNames(bool all = false)
{
    SPoolFigures f[16];
    const int n = all ? PoolCensusAll(f, 16) : PoolCensus(f, 16);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back(f[i].Name);
    return names;
}

TEST(FixedPool, LendsInStorageOrderAndAGivenRecordGoesToTheEnd)
{
    TPool pool("recs", CENSUS_UNLISTED);
    Rec* a = pool.Take();
    Rec* b = pool.Take();
    EXPECT_EQ(0, Index(pool, a));
    EXPECT_EQ(1, Index(pool, b));
    EXPECT_TRUE(pool.Give(a));
    // 2 and 3 were free before a came back.
    EXPECT_EQ(2, Index(pool, pool.Take()));
    EXPECT_EQ(3, Index(pool, pool.Take()));
    EXPECT_EQ(a, pool.Take());
    // The five takes before this one succeeded because a was given back once; the sixth finds
    // nothing free and is the single miss counted below.
    EXPECT_EQ(nullptr, pool.Take());

    const SPoolFigures f = pool.Figures();
    EXPECT_STREQ("recs", f.Name);
    EXPECT_EQ(4u, f.Size);
    EXPECT_EQ(4u, f.InUse);
    EXPECT_EQ(4u, f.HighWater);
    EXPECT_EQ(1u, f.Misses);
    EXPECT_EQ(0u, pool.FreeCount());
}

TEST(FixedPool, GivingAFreeRecordChangesNothingAndTheHighWaterStays)
{
    TPool pool("recs", CENSUS_UNLISTED);
    Rec* a = pool.Take();
    Rec* b = pool.Take();
    EXPECT_TRUE(pool.IsLent(a));
    EXPECT_TRUE(pool.Give(a));
    // Giving a record that is already free is refused without being fatal, and the counts stay at
    // one in use and three free.
    EXPECT_FALSE(pool.Give(a));
    EXPECT_FALSE(pool.IsLent(a));
    EXPECT_EQ(1u, pool.InUse());
    EXPECT_EQ(3u, pool.FreeCount());
    EXPECT_EQ(2u, pool.HighWater());
    EXPECT_TRUE(pool.Give(b));
    EXPECT_EQ(0u, pool.InUse());
    EXPECT_EQ(2u, pool.HighWater());
}

TEST(FixedPool, OwnsOnlyItsOwnRecords)
{
    TPool pool("recs", CENSUS_UNLISTED);
    Rec foreign;
    // One byte into slot 1 lies within the storage but not at the start of a record, so Owns
    // cannot settle for a range check.
    const char* inside = reinterpret_cast<const char*>(&pool.At(1)) + 1;
    EXPECT_TRUE(pool.Owns(&pool.At(0)));
    EXPECT_TRUE(pool.Owns(&pool.At(3)));
    EXPECT_FALSE(pool.Owns(&pool.At(3) + 1));
    EXPECT_FALSE(pool.Owns(inside));
    EXPECT_FALSE(pool.Owns(&foreign));
    EXPECT_FALSE(pool.Owns(nullptr));
    EXPECT_FALSE(pool.IsLent(&foreign));
}

TEST(FixedPoolDeath, AForeignRecordOrOneStillListedIsFatal)
{
    // EXPECT_DEATH runs the block in a child process and matches its error output against the
    // pattern, so the brackets of the failed condition are escaped.
    EXPECT_DEATH(
        {
            TPool pool("recs", CENSUS_UNLISTED);
            Rec foreign;
            pool.Give(&foreign);
        },
        "Owns\\(pRecord\\)");
    // A borrower must unlink a record from its own list before giving it back; here r still has
    // mine as its Parent.
    EXPECT_DEATH(
        {
            TPool pool("recs", CENSUS_UNLISTED);
            CLinkedList mine;
            Rec* r = pool.Take();
            mine.InsertLast(r);
            pool.Give(r);
        },
        "p->Parent == nullptr");
}

TEST(FixedPool, TakeIfLendsTheFirstAcceptedOrCountsAMiss)
{
    TPool pool("recs", CENSUS_UNLISTED);
    for (int i = 0; i < 4; ++i)
        pool.At(i).value = i % 2;
    auto odd = [](const Rec& r) { return r.value == 1; };
    EXPECT_EQ(1, Index(pool, pool.TakeIf(odd)));
    EXPECT_EQ(3, Index(pool, pool.TakeIf(odd)));
    // Records 0 and 2 are still free, but neither is accepted, and that counts as a miss just as
    // an empty pool does.
    EXPECT_EQ(nullptr, pool.TakeIf(odd));
    EXPECT_EQ(1u, pool.Misses());
    EXPECT_EQ(2u, pool.InUse());
    // Records the predicate passed over keep their place in the free order, so 0 is still next.
    EXPECT_EQ(0, Index(pool, pool.Take()));
}

TEST(FixedPool, GiveAllReturnsInStorageOrderAndResetClearsTheFigures)
{
    TPool pool("recs", CENSUS_UNLISTED);
    Rec* r[4];
    for (Rec*& p : r)
        p = pool.Take();
    pool.Give(r[0]);  // free: 0
    pool.GiveAll();   // free: 0 1 2 3
    EXPECT_EQ(0u, pool.InUse());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i, Index(pool, pool.Take()));

    // Reset takes every record back whatever list held it.
    CLinkedList owners;
    owners.InsertLast(pool.Take());
    owners.Reset();
    // All four records are lent and the high water is 4 at this point, so the zeros below come
    // from Reset.
    pool.Reset();
    EXPECT_EQ(0u, pool.InUse());
    EXPECT_EQ(0u, pool.HighWater());
    EXPECT_EQ(0u, pool.Misses());
    EXPECT_EQ(4u, pool.FreeCount());
    EXPECT_EQ(0, Index(pool, pool.Take()));
}

TEST(FixedPool, TheFaultHookFailsTheArmedTakeOfAHookedPoolOnly)
{
    TPool hooked("hooked", CENSUS_UNLISTED, POOL_FAULT_HOOK);
    TPool plain("plain", CENSUS_UNLISTED);
    // Arming with 2 makes the second counted take fail. The count is shared by the whole program
    // and takes in only pools built with POOL_FAULT_HOOK.
    PoolFaultArm(2);
    EXPECT_NE(nullptr, plain.Take());   // not counted
    EXPECT_NE(nullptr, hooked.Take());  // take 1
    EXPECT_NE(nullptr, plain.Take());
    EXPECT_EQ(nullptr, hooked.Take());  // take 2 fails
    EXPECT_TRUE(PoolFaultFired());
    EXPECT_EQ(2u, PoolFaultTakes());
    EXPECT_EQ(1u, hooked.Misses());
    EXPECT_EQ(1u, hooked.InUse());
    // The failed take leaves its record in the free list: one lent, three free.
    EXPECT_EQ(3u, hooked.FreeCount());
    EXPECT_EQ(0u, plain.Misses());
    // An empty pool is a miss of its own, without asking the hook.
    PoolFaultArm(0);
    // Arming with 0 turns the fault off, so the three free records go out and the pool is empty
    // for the next check.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, hooked.Take()) << i;
    PoolFaultArm(1);
    EXPECT_EQ(nullptr, hooked.Take());
    EXPECT_EQ(0u, PoolFaultTakes());
    EXPECT_FALSE(PoolFaultFired());
    // The arm is program-wide and has not fired, so it is cleared here to keep it from failing a
    // take in a later test.
    PoolFaultArm(0);
    EXPECT_EQ(2u, hooked.Misses());
}

TEST(FixedPool, ObjectsThatLiveElsewhereArePutInAtStartUp)
{
    // The array is declared before the pool and so destroyed after it, which keeps the pool's
    // pointers valid for its whole life.
    Rec objs[3];
    CFixedPool<Rec*, 2> pool("elsewhere", CENSUS_UNLISTED);
    EXPECT_EQ(0u, pool.Size());
    // The order of the Put calls sets the index: objs[1] becomes record 0 and objs[0] record 1.
    // The third Put is refused because the capacity is 2.
    EXPECT_TRUE(pool.Put(&objs[1]));
    EXPECT_TRUE(pool.Put(&objs[0]));
    EXPECT_FALSE(pool.Put(&objs[2]));
    EXPECT_FALSE(pool.Put(nullptr));
    EXPECT_EQ(2u, pool.Size());
    EXPECT_EQ(2u, pool.Figures().Size);
    EXPECT_EQ(&objs[0], pool.At(1));
    EXPECT_EQ(nullptr, pool.At(2));

    objs[0].value = 7;
    EXPECT_EQ(&objs[0], pool.TakeIf([](const Rec& r) { return r.value == 7; }));
    EXPECT_EQ(&objs[1], pool.Take());
    EXPECT_EQ(nullptr, pool.Take());
    EXPECT_TRUE(pool.Give(&objs[0]));
    EXPECT_FALSE(pool.Give(&objs[0]));
    EXPECT_TRUE(pool.IsLent(&objs[1]));
    EXPECT_FALSE(pool.Owns(&objs[2]));
    EXPECT_EQ(1u, pool.InUse());
    EXPECT_EQ(2u, pool.HighWater());
    EXPECT_EQ(1u, pool.Misses());
    // objs[2] was refused by Put, so the pool does not own it and giving it back is as fatal as
    // with any foreign record.
    EXPECT_DEATH(pool.Give(&objs[2]), "Owns\\(pRecord\\)");
}

// Reports its own read count as the in-use figure, so a census that kept an old copy would show a
// number behind reads.
struct SOwner {
    SPoolFigures Figures() { return {"summed", 10, ++reads, 0, 0}; }
    unsigned reads = 0;
};

TEST(PoolCensus, SharedLinesInTheirPlaceThenKindPoolsInTheOrderBuilt)
{
    EXPECT_TRUE(CensusNames(true).empty()) << "this binary builds no pool of its own";
    {
        TPool kindA("kind a", CENSUS_KIND_POOLS);
        CFixedPool<Rec*, 2> protocols("protocols", CENSUS_PROTOCOLS);
        TPool hidden("hidden", CENSUS_UNLISTED);
        CPoolCount slots("accept slots", 20, CENSUS_ACCEPT_SLOTS);
        TPool kindB("kind b", CENSUS_KIND_POOLS);
        SOwner owner;
        // The line keeps the owner's address and calls Figures on it for each census, so the owner
        // is declared first and outlives it.
        CCensusLineOf<SOwner> summed(CENSUS_PORTS, &owner, &SOwner::Figures);
        {
            // Built last but listed before the kind pools, because shared lines have fixed places;
            // the scope then ends to show its line disappear.
            TPool xy("XY panels", CENSUS_XY_PANELS);
            EXPECT_EQ(
                (std::vector<std::string>{"protocols", "summed", "accept slots", "XY panels", "kind a", "kind b"}),
                CensusNames());
        }
        EXPECT_EQ((std::vector<std::string>{"protocols", "summed", "accept slots", "kind a", "kind b", "hidden"}),
                  CensusNames(true));

        slots.Took();
        slots.Took();
        slots.Gave();
        slots.Missed();
        SPoolFigures f[8];
        ASSERT_EQ(2, PoolCensus(f, 2)) << "at most max lines";
        ASSERT_EQ(5, PoolCensus(f, 8));
        EXPECT_STREQ("summed", f[1].Name);
        EXPECT_EQ(owner.reads, f[1].InUse) << "the owner's figures, read now";
        EXPECT_STREQ("accept slots", f[2].Name);
        EXPECT_EQ(20u, f[2].Size);
        // Two taken and one given back leave one in use, while the high water stays at 2.
        EXPECT_EQ(1u, f[2].InUse);
        EXPECT_EQ(2u, f[2].HighWater);
        EXPECT_EQ(1u, f[2].Misses);
        EXPECT_EQ(0, PoolCensus(nullptr, 8));
    }
    EXPECT_TRUE(CensusNames(true).empty()) << "a destroyed pool leaves the census";
}

// A record larger than a page: building the record touches only its start.
struct SBigRec : CLinkItem {
    unsigned char data[3 * 4096 + 100];
};

TEST(FixedPoolMemory, TheStorageIsResidentOnceThePoolIsBuilt)
{
    typedef CFixedPool<SBigRec, 8> TBigPool;
    void* mem = sc_test::FreshPages(sizeof(TBigPool));
    ASSERT_NE(nullptr, mem);
    TBigPool* pool = new (mem) TBigPool("big", CENSUS_UNLISTED);
    // Each record spans more than three pages, so pages touched only by building the record heads
    // would leave others absent; zero means the pool touched the rest too.
    EXPECT_EQ(0u, sc_test::AbsentPages(mem, sizeof(TBigPool)));
    // Placement new needs an explicit destructor call. It also takes the pool out of the census,
    // which the census test expects to find empty.
    pool->~TBigPool();
}

}  // namespace
