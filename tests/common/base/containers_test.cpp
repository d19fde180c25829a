/*
 * Exercises the intrusive list and the hash table with items that live in the test functions, so
 * the containers link caller-owned nodes. The list tests rest on one layout: Head() and Tail() are
 * end nodes apart from the items, and an empty list is those two joined to each other. From there
 * the tests walk, insert, and move items from one list to another, where an item must leave its
 * list before it joins the next. The hash tests pin down the hash value, the key length limit, and
 * which item answers when keys are equal.
 */
#include <gtest/gtest.h>

#include "common/base/hash_table.h"
#include "common/base/linked_list.h"

namespace {

struct Item : CLinkItem {
    explicit Item(int v = 0) : value(v) {}
    int value;
};

void ExpectEmptyInvariant(CLinkedList& l)
{
    EXPECT_FALSE(l.HasItems());
    EXPECT_EQ(l.Tail(), l.Head()->Next);
    EXPECT_EQ(l.Head(), l.Tail()->Previous);
    EXPECT_EQ(nullptr, l.Head()->Previous);
    EXPECT_EQ(nullptr, l.Tail()->Next);
    EXPECT_EQ(&l, l.Head()->Parent);
    EXPECT_EQ(&l, l.Tail()->Parent);
    EXPECT_EQ(0, l.GetQuickCount());
    EXPECT_EQ(0, l.GetCount());
}

TEST(LinkedList, EmptyListInvariantAndQueries)
{
    CLinkedList l;
    ExpectEmptyInvariant(l);
    EXPECT_EQ(nullptr, l.GetFirst());
    EXPECT_EQ(nullptr, l.GetLast());
    EXPECT_EQ(nullptr, l.GetAt(0));
    // With looping on, an empty list still answers null and does not hand out one of its end
    // nodes.
    EXPECT_EQ(nullptr, l.GetNext(nullptr, true));
    EXPECT_EQ(nullptr, l.GetPrevious(nullptr, true));
}

TEST(LinkedList, WalkingForwardBackwardAndLooping)
{
    CLinkedList l;
    Item a(1), b(2);
    ASSERT_TRUE(l.InsertLast(&a));
    ASSERT_TRUE(l.InsertLast(&b));
    EXPECT_EQ(&b, l.GetAt(1));
    EXPECT_EQ(nullptr, l.GetAt(2));
    EXPECT_EQ(nullptr, l.GetAt(-1));
    EXPECT_EQ(&a, l.GetNext(&b, true));
    EXPECT_EQ(nullptr, l.GetNext(&b, false));
    // A null position means "before the start" for GetNext and "after the end" for GetPrevious, so
    // they give the first and the last item even with looping off.
    EXPECT_EQ(&a, l.GetNext(nullptr, false));
    EXPECT_EQ(&b, l.GetPrevious(nullptr, false));
    EXPECT_EQ(nullptr, l.GetPrevious(&a, false));
    EXPECT_EQ(&b, l.GetPrevious(&a, true));
    EXPECT_EQ(2, l.GetCount());
    EXPECT_EQ(2, l.GetQuickCount());
    EXPECT_TRUE(l.IsMemberOf(&a));
}

TEST(LinkedList, InsertPositions)
{
    CLinkedList l;
    Item a(1), b(2), c(3), d(4);
    l.InsertFirst(&b);          // b
    l.InsertFirst(&a);          // a b
    l.InsertAfter(&b, &d);      // a b d
    l.InsertBefore(&d, &c);     // a b c d
    int expect = 1;
    for (CLinkItem* i = l.GetFirst(); i != nullptr; i = l.GetNext(i, false))
        EXPECT_EQ(expect++, static_cast<Item*>(i)->value);
    // The loop's own checks would also pass if the walk stopped early; ending at 5 shows that all
    // four items were met.
    EXPECT_EQ(5, expect);
    EXPECT_EQ(&d, l.GetLast());
    EXPECT_FALSE(l.InsertLast(nullptr));
    EXPECT_FALSE(l.InsertBefore(nullptr, &a));
    EXPECT_FALSE(l.InsertAfter(&a, nullptr));
    EXPECT_EQ(4, l.GetQuickCount());
}

TEST(LinkedList, RemoveUnlinksAndMovesBetweenLists)
{
    CLinkedList freeList, active;
    Item pool[3];
    for (auto& i : pool)
        freeList.InsertLast(&i);
    // Lend two out, as a pool does, then give them back.
    for (int n = 0; n < 2; ++n) {
        // The first item is fetched afresh on each pass because Remove clears the links of the one
        // just taken, so there is nothing to step on from.
        CLinkItem* i = freeList.GetFirst();
        ASSERT_TRUE(freeList.Remove(i));
        EXPECT_EQ(nullptr, i->Next);
        EXPECT_EQ(nullptr, i->Previous);
        EXPECT_EQ(nullptr, i->Parent);
        active.InsertLast(i);
    }
    EXPECT_EQ(1, freeList.GetQuickCount());
    EXPECT_EQ(2, active.GetQuickCount());
    EXPECT_FALSE(freeList.IsMemberOf(&pool[0]));
    EXPECT_TRUE(active.IsMemberOf(&pool[0]));
    EXPECT_FALSE(active.IsMemberOf(nullptr));
    // The loop ends only because Remove takes the first item out each time; two passes empty the
    // list.
    while (CLinkItem* i = active.GetFirst()) {
        active.Remove(i);
        freeList.InsertLast(i);
    }
    ExpectEmptyInvariant(active);
    EXPECT_EQ(3, freeList.GetCount());
    EXPECT_FALSE(freeList.Remove(nullptr));
    EXPECT_EQ(3, freeList.GetQuickCount());
}

TEST(LinkedList, ResetEmptiesWithoutTouchingFormerElements)
{
    CLinkedList l;
    Item a;
    l.InsertLast(&a);
    l.Reset();
    ExpectEmptyInvariant(l);
    // A former element still names the list as its Parent after Reset, so Parent alone does not
    // prove that an item is linked.
    EXPECT_EQ(&l, a.Parent);
}

// ------------------------------------------------------------- hash

struct HItem : CHashItem {
    explicit HItem(int v) : value(v) {}
    int value;
};

TEST(HashTable, ElfHashOfAbc)
{
    CHashTable t;
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Each step shifts the hash left by four bits and adds the next byte: 0x61, then 0x672, then
    // 0x6783, which is 26499 and leaves 265 after division by 1009.
    EXPECT_EQ(0x6783u, t.Hash(abc, 3));
    EXPECT_EQ(265u, t.Hash(abc, 3) % 1009);
    EXPECT_EQ(0u, t.Hash(nullptr, 3));
    // The top four bits never survive, so a bucket index is always in range.
    const unsigned char longKey[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0u, t.Hash(longKey, 9) & 0xF0000000u);
}

TEST(HashTable, KeysKeepAtMostFourBytes)
{
    const unsigned char six[] = {1, 2, 3, 4, 5, 6};
    CHashKey k6(six, 6), k4(six, 4), k3(six, 3), empty;
    EXPECT_EQ(4, k6.Length);
    // Six bytes are cut to the first four, {1, 2, 3, 4}, so keys that differ only from the fifth
    // byte on compare equal.
    EXPECT_TRUE(k6 == k4);
    EXPECT_FALSE(k4 == k3);
    EXPECT_EQ(0, empty.Length);
    CHashKey copy;
    copy = k3;
    EXPECT_TRUE(copy == k3);
}

TEST(HashTable, NewestEqualKeyFoundFirstThenTheOlderAgain)
{
    CHashTable t;
    const unsigned char key[] = {9, 8};
    CHashKey k(key, 2);
    HItem first(1), second(2);
    ASSERT_TRUE(t.AddItem(k, &first));
    // Adding an equal key does not replace the older item but hides it; each RemoveItem takes off
    // the newest one, so two adds need two removals.
    ASSERT_TRUE(t.AddItem(k, &second));
    EXPECT_EQ(&second, t.GetItem(k));
    EXPECT_TRUE(t.RemoveItem(k));
    EXPECT_EQ(&first, t.GetItem(k));
    EXPECT_TRUE(t.RemoveItem(k));
    EXPECT_EQ(nullptr, t.GetItem(k));
    EXPECT_FALSE(t.RemoveItem(k));
    EXPECT_FALSE(t.AddItem(nullptr, &first));
    EXPECT_FALSE(t.AddItem(k, nullptr));
}

TEST(HashTable, FirstItemIsInTheLowestBucket)
{
    CHashTable t;
    EXPECT_EQ(nullptr, t.GetFirstItem());
    const unsigned char abc[] = {'a', 'b', 'c'};  // bucket 265
    const unsigned char one[] = {1};               // bucket 1
    HItem a(1), b(2);
    t.AddItem(CHashKey(abc, 3), &a);
    EXPECT_EQ(&a, t.GetFirstItem());
    t.AddItem(CHashKey(one, 1), &b);
    // The byte 1 hashes to 1, below 265, so b comes first although it was added last: the order
    // follows the bucket and not the insertion.
    EXPECT_EQ(&b, t.GetFirstItem());
    // Items in the same bucket with different keys are told apart.
    CHashKey other(abc, 2);
    EXPECT_EQ(nullptr, t.GetItem(other));
}

}  // namespace
