// Pool moves and keyed look-ups of the controller's containers, each beside a
// standard-library reference doing the same work in the same run, so the
// figures read as ratios on any machine.
#include <benchmark/benchmark.h>

#include <list>
#include <unordered_map>
#include <vector>

#include "common/base/hash_table.h"
#include "common/base/linked_list.h"

namespace {

struct Rec : CLinkItem {
    int value = 0;
};

// Lend a record from the free list to the active list and give it back.
void BM_PoolMove_LinkedList(benchmark::State& state)
{
    static Rec pool[1200];
    CLinkedList freeList, active;
    for (auto& r : pool)
        freeList.InsertLast(&r);
    for (auto _ : state) {
        CLinkItem* r = freeList.GetFirst();
        freeList.Remove(r);
        active.InsertLast(r);
        active.Remove(r);
        freeList.InsertLast(r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PoolMove_LinkedList);

void BM_PoolMove_StdListSplice(benchmark::State& state)
{
    std::list<int> freeList(1200), active;
    for (auto _ : state) {
        active.splice(active.end(), freeList, freeList.begin());
        freeList.splice(freeList.end(), active, active.begin());
        benchmark::DoNotOptimize(freeList.front());
    }
}
BENCHMARK(BM_PoolMove_StdListSplice);

struct HRec : CHashItem {
    int value = 0;
};

void BM_Lookup_HashTable(benchmark::State& state)
{
    static HRec items[4096];
    static CHashTable table;
    for (unsigned i = 0; i < 4096; ++i) {
        unsigned char key[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 1, 2};
        table.AddItem(CHashKey(key, 4), &items[i]);
    }
    unsigned i = 0;
    for (auto _ : state) {
        unsigned char key[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>((i >> 8) & 0x0F), 1, 2};
        benchmark::DoNotOptimize(table.GetItem(CHashKey(key, 4)));
        ++i;
    }
}
BENCHMARK(BM_Lookup_HashTable);

void BM_Lookup_StdUnorderedMap(benchmark::State& state)
{
    std::unordered_map<uint32_t, int> table;
    for (uint32_t i = 0; i < 4096; ++i)
        table[i | 0x02010000u] = static_cast<int>(i);
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find((i & 0x0FFF) | 0x02010000u));
        ++i;
    }
}
BENCHMARK(BM_Lookup_StdUnorderedMap);

}  // namespace
