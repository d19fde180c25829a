// What the router manager needs from the reader of router map files: fill a
// map from one file and report the monitor outputs the file named.
#pragma once

#include "common/routing/router_map.h"
#include "common/base/sc_types.h"

class IRouterMapReader {
public:
    virtual ~IRouterMapReader() {}

    // Empties map and the reader's monitor record, then reads file from the
    // folder dir (dir ends in '/') into them. False when the file cannot be
    // opened or does not parse; the map then holds what was set before the
    // failure.
    virtual bool Init(const char* dir, const char* file, CRouterMap* map) = 0;
    // Monitor n (0..7) of the last read, 65535 for none or n beyond 7.
    virtual TSrcDest GetOutputMonitor(int n) const = 0;
    virtual TSrcDest GetInputMonitor(int n) const = 0;
};
