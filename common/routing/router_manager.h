// The physical routers of a configuration: a pool of three, each filled from
// its router map file ("router%02x.kesl", the router's identifier in hex).
//
// Owned by: the program (one instance, constructed before main).
// Threads:  the main task only (start-up, shutdown and every build), so no
//           lock; protocols keep pointers to the maps, which are rewritten
//           only while the protocols are stopped.
#pragma once

#include "common/base/fixed_pool.h"
#include "common/base/linked_list.h"
#include "common/routing/router.h"
#include "config/router_io_parser.h"

const int ROUTER_POOL_SIZE = 3;
const int ROUTER_FILE_NAME_SIZE = 24;  // "router" + up to 8 hex digits + ".kesl"

class CRouterManager {
public:
    CRouterManager();
    CRouterManager(const CRouterManager&) = delete;
    CRouterManager& operator=(const CRouterManager&) = delete;

    // The reader of router map files; without one no map can be parsed.
    void SetMapReader(IRouterMapReader* reader) { Parser = reader; }

    // First call only: the allocated list empty, the three routers free.
    // Later calls change nothing (every build calls it).
    bool Init();
    // Every router of the pool back on the free list, including one that was
    // allocated and never added or released.
    void Shutdown();

    CRouter* AllocateRouter();  // first free router, or null
    // Back to the free list (from the allocated list or from none). False
    // for null, a router not of this pool or one that is already free.
    bool ReleaseRouter(CRouter* rtr);
    // Appends an allocated router to the allocated list. False for null, a
    // router not of this pool or one already in a list.
    bool AddRouter(CRouter* rtr);
    CRouter* FindRouterById(int id) const;

    // Reads "router%02x.kesl" for id from folder path into the router's map,
    // then gives the router the id and the file's monitors. False when the
    // file cannot be read; the router is then left as the reader left it.
    bool ParseRouterMap(CRouter* rtr, const char* path, int id);
    // The map file name for id; false if it does not fit size.
    static bool RouterFileName(int id, char* pName, int size);

    // Pool use: routers out of the free list now, most ever out at once, and
    // allocations that found the pool empty.
    unsigned InUse() const { return Initd ? Routers.InUse() : 0; }
    unsigned HighWater() const { return Routers.HighWater(); }
    unsigned Misses() const { return Routers.Misses(); }

private:
    bool Initd;
    CFixedPool<CRouter, ROUTER_POOL_SIZE> Routers{"routers", CENSUS_ROUTERS, POOL_FAULT_HOOK};
    IRouterMapReader* Parser;
    CRouterIoParser m_fileReader;  // the reader of the card's router files, used unless replaced
    CLinkedList AllocatedRouters;
};
