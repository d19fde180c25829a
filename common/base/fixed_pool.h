// Fixed pools and the census of them.
//
// CFixedPool<T, N> lends the N records it is built with; CFixedPool<T*, N>
// lends up to N objects that live elsewhere and are put in at start-up. No
// pool grows or allocates. A take lends the first free record (or the first
// one a caller's test accepts), a give puts the record at the END of the free
// list, so records are lent in rotation. Records derive from CLinkItem: the
// free list runs through them, and a lent record's link is its owner's (for
// a list of its own), to be cleared again before the record is given back.
//
// Every pool counts the records lent now, the most lent at once and the takes
// that found none, and is one line of the census: it joins the registry when
// it is built and leaves it when destroyed, and PoolCensus walks the
// registry. Counts over records that are not lent from a free list (a table
// by address, a ring, slots kept by another object) are lines of their own:
// CPoolCount, or CCensusLineOf for figures its owner works out.
//
// Also the test hook that fails the Nth pool take: a pool built with
// POOL_FAULT_HOOK asks PoolTakeFails() before it lends a record, and a take
// it fails is counted and handled as one that found the pool empty.
//
// Threads: a pool has no lock; its owner serialises takes and gives. The
//          figures are atomic, so the census may read them from any thread
//          (figures read while a pool is in use may be a take apart). The
//          registry has a lock of its own.
#pragma once

#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "common/base/linked_list.h"
#include "common/base/resident.h"
#include "common/base/sc_assert.h"

struct SPoolFigures {
    const char* Name;
    unsigned Size;       // objects the pool holds
    unsigned InUse;      // lent now
    unsigned HighWater;  // most lent at once
    unsigned Misses;     // takes that found it empty
};

// Where a line stands in the census: the pools every configuration shares in
// this order, then the pools of each protocol object in the order the objects
// and their pools were built. Unlisted lines are counted, never shown.
enum eCensusPlace {
    CENSUS_PROTOCOLS,
    CENSUS_PORTS,
    CENSUS_ACCEPT_SLOTS,
    CENSUS_UPDATE_RECORDS,
    CENSUS_ROUTERS,
    CENSUS_NAME_TABLES,
    CENSUS_DEVICES,
    CENSUS_LCD_PANELS,
    CENSUS_XY_PANELS,
    CENSUS_KIND_POOLS,
    CENSUS_UNLISTED,
};
const int kCensusSharedLines = CENSUS_KIND_POOLS;

enum ePoolFaultHook {
    POOL_NO_FAULT_HOOK,
    POOL_FAULT_HOOK,
};

// One line of the census.
class CCensusLine {
public:
    CCensusLine(const CCensusLine&) = delete;
    CCensusLine& operator=(const CCensusLine&) = delete;

    virtual SPoolFigures Figures() = 0;
    eCensusPlace Place() const { return m_place; }

protected:
    explicit CCensusLine(eCensusPlace place) : m_place(place), m_next(nullptr), m_joined(false) {}
    virtual ~CCensusLine() { Leave(); }
    // Joins the registry behind every line of the same place. Called by the
    // most derived constructor once Figures() can answer; Leave() by the most
    // derived destructor first.
    void Join();
    void Leave();

private:
    friend int PoolCensus(SPoolFigures*, int);
    friend int PoolCensusAll(SPoolFigures*, int);
    static int Walk(SPoolFigures* pOut, int max, bool unlisted);

    const eCensusPlace m_place;
    CCensusLine* m_next;
    bool m_joined;
};

// The listed lines in census order, at most max of them; how many.
int PoolCensus(SPoolFigures* pOut, int max);
// Every line, the unlisted ones too, in the same order.
int PoolCensusAll(SPoolFigures* pOut, int max);

// True when this pool take is the one armed to fail; counts every take while
// armed. Disarmed (the default) it costs one atomic load.
bool PoolTakeFails();
// TEST-ONLY: the n-th pool take from now (1 = the next) fails; 0 disarms.
void PoolFaultArm(unsigned n);
// TEST-ONLY: takes counted since the last arming, and whether the armed one
// has been failed.
unsigned PoolFaultTakes();
bool PoolFaultFired();

// The figures of records lent by their owner: it says what it took and gave.
class CPoolCount : public CCensusLine {
public:
    CPoolCount(const char* name, unsigned size, eCensusPlace place) : CPoolCount(name, size, place, true) {}
    ~CPoolCount() override { Leave(); }

    void Took()
    {
        const unsigned n = ++m_inUse;
        unsigned high = m_highWater.load();
        while (n > high && !m_highWater.compare_exchange_weak(high, n)) {
        }
    }
    void Gave()
    {
        unsigned n = m_inUse.load();
        while (n > 0 && !m_inUse.compare_exchange_weak(n, n - 1)) {
        }
    }
    void GaveAll() { m_inUse = 0; }
    void Missed() { ++m_misses; }

    const char* Name() const { return m_name; }
    unsigned Size() const { return m_size; }
    unsigned InUse() const { return m_inUse; }
    unsigned HighWater() const { return m_highWater; }
    unsigned Misses() const { return m_misses; }
    SPoolFigures Figures() override { return {m_name, m_size, InUse(), HighWater(), Misses()}; }

protected:
    // join false: the derived constructor joins.
    CPoolCount(const char* name, unsigned size, eCensusPlace place, bool join)
        : CCensusLine(place), m_name(name), m_size(size), m_inUse(0), m_highWater(0), m_misses(0)
    {
        if (join)
            Join();
    }
    void SetSize(unsigned size) { m_size = size; }
    void ClearFigures()
    {
        m_inUse = 0;
        m_highWater = 0;
        m_misses = 0;
    }

private:
    const char* const m_name;
    std::atomic<unsigned> m_size;
    std::atomic<unsigned> m_inUse;
    std::atomic<unsigned> m_highWater;
    std::atomic<unsigned> m_misses;
};

// A line whose figures its owner works out (a ring, figures summed over many
// queues). A member of its owner, declared after what Figures reads.
template <class Owner>
class CCensusLineOf : public CCensusLine {
public:
    CCensusLineOf(eCensusPlace place, Owner* pOwner, SPoolFigures (Owner::*figures)())
        : CCensusLine(place), m_pOwner(pOwner), m_figures(figures)
    {
        Join();
    }
    ~CCensusLineOf() override { Leave(); }
    SPoolFigures Figures() override { return (m_pOwner->*m_figures)(); }

private:
    Owner* const m_pOwner;
    SPoolFigures (Owner::*const m_figures)();
};

// What both forms of CFixedPool share: the free list, the figures, the hook.
class CPoolCore : protected CPoolCount {
public:
    using CPoolCount::Figures;
    using CPoolCount::HighWater;
    using CPoolCount::InUse;
    using CPoolCount::Misses;
    using CPoolCount::Name;
    using CPoolCount::Size;
    unsigned FreeCount() const { return static_cast<unsigned>(m_free.GetQuickCount()); }

protected:
    CPoolCore(const char* name, unsigned size, eCensusPlace place, ePoolFaultHook hook)
        : CPoolCount(name, size, place, false), m_hook(hook == POOL_FAULT_HOOK)
    {
    }
    // Takes p (a free record, or null for none) off the free list, unless
    // the hook fails the take; null and a miss counted when nothing is lent.
    CLinkItem* Lend(CLinkItem* p);
    // Back to the end of the free list; false when p is free already. p must
    // be in no other list.
    bool Return(CLinkItem* p);
    bool IsFree(const CLinkItem* p) const { return m_free.IsMemberOf(p); }

    CLinkedList m_free;

private:
    const bool m_hook;
};

// Take and give, typed; Pool says which records are its own (Owns).
template <class T, class Pool>
class CPoolOf : public CPoolCore {
    static_assert(std::is_base_of<CLinkItem, T>::value, "a pooled record is a CLinkItem");

public:
    // The first free record, or null (a miss) when none is.
    T* Take() { return static_cast<T*>(Lend(m_free.GetFirst())); }
    // The first free record that accepts(T&) holds for, or null (a miss)
    // when none does.
    template <class Accepts>
    T* TakeIf(Accepts accepts)
    {
        CLinkItem* it = m_free.GetFirst();
        while (it != nullptr && !accepts(static_cast<T&>(*it)))
            it = m_free.GetNext(it, false);
        return static_cast<T*>(Lend(it));
    }
    // A record of another pool is fatal; one that is free already changes
    // nothing (false).
    bool Give(T* pRecord)
    {
        FATAL_ASSERT(Self().Owns(pRecord));
        return Return(pRecord);
    }
    bool IsLent(const T* p) const { return Self().Owns(p) && !IsFree(p); }

protected:
    using CPoolCore::CPoolCore;

private:
    const Pool& Self() const { return static_cast<const Pool&>(*this); }
};

template <class T, unsigned N>
class CFixedPool : public CPoolOf<T, CFixedPool<T, N>> {
    static_assert(N > 0, "a pool holds records");
    typedef CPoolOf<T, CFixedPool<T, N>> TBase;

public:
    // Every record free, in storage order, and resident: lent in rotation,
    // the pool reaches every record only after many takes, and the card's
    // resident size would grow until it has.
    CFixedPool(const char* name, eCensusPlace place, ePoolFaultHook hook = POOL_NO_FAULT_HOOK)
        : TBase(name, N, place, hook)
    {
        for (T& r : m_records)
            this->m_free.InsertLast(&r);
        MakeResident(m_records, sizeof m_records);
        this->Join();
    }

    // Every lent record back, in storage order; each must be in no list.
    void GiveAll()
    {
        for (T& r : m_records)
            if (!this->IsFree(&r))
                this->Return(&r);
    }
    // Every record free in storage order whatever lists held them, figures
    // cleared: for an owner that drops its own lists of lent records.
    void Reset()
    {
        this->m_free.Reset();
        for (T& r : m_records)
            this->m_free.InsertLast(&r);
        this->ClearFigures();
    }

    bool Owns(const void* p) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        const uintptr_t first = reinterpret_cast<uintptr_t>(&m_records[0]);
        return at >= first && at < first + sizeof m_records && (at - first) % sizeof(T) == 0;
    }
    T& At(unsigned i) { return m_records[i]; }
    T* begin() { return m_records; }
    T* end() { return m_records + N; }

private:
    T m_records[N];
};

// The same over objects that live elsewhere (built by their own factory, or
// in storage that outlives the process's static objects). Size() is how
// many were put in.
template <class T, unsigned N>
class CFixedPool<T*, N> : public CPoolOf<T, CFixedPool<T*, N>> {
    typedef CPoolOf<T, CFixedPool<T*, N>> TBase;

public:
    CFixedPool(const char* name, eCensusPlace place, ePoolFaultHook hook = POOL_NO_FAULT_HOOK)
        : TBase(name, 0, place, hook), m_objects{}, m_count(0)
    {
        this->Join();
    }

    // At start-up, before the first take: p joins at the end of the free
    // list. False for null, or when the pool holds N already.
    bool Put(T* p)
    {
        if (p == nullptr || m_count >= N)
            return false;
        m_objects[m_count++] = p;
        this->m_free.InsertLast(p);
        this->SetSize(m_count);
        return true;
    }

    bool Owns(const T* p) const
    {
        for (unsigned i = 0; i < m_count; ++i)
            if (m_objects[i] == p)
                return true;
        return false;
    }
    T* At(unsigned i) const { return i < m_count ? m_objects[i] : nullptr; }

private:
    T* m_objects[N];
    unsigned m_count;
};
