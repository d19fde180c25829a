// What the router manager needs from the reader of router map files: fill a
// map from one file and report the monitor outputs the file named. The map
// is written through IRouterMapSink, which CRouterMap (common/routing/)
// implements, so the readers need nothing of routing.
#pragma once

#include "common/base/sc_types.h"

class IRouterMapSink {
public:
    virtual ~IRouterMapSink() {}

    // Nothing mapped, no monitors.
    virtual void Init() = 0;
    // A logical destination on a system level to a router output on the
    // lowest router level of routerLevel; a logical source to a router input.
    virtual void SetRouterDestOutput(unsigned dest, unsigned levelIdx, unsigned output, TLevel routerLevel) = 0;
    virtual void SetRouterSrceInput(unsigned srce, unsigned levelIdx, unsigned input, TLevel routerLevel) = 0;
};

class IRouterMapReader {
public:
    virtual ~IRouterMapReader() {}

    // Empties map and the reader's monitor record, then reads file from the
    // folder dir (dir ends in '/') into them. False when the file cannot be
    // opened or does not parse; the map then holds what was set before the
    // failure.
    virtual bool Init(const char* dir, const char* file, IRouterMapSink* map) = 0;
    // Monitor n (0..7) of the last read, 65535 for none or n beyond 7.
    virtual TSrcDest GetOutputMonitor(int n) const = 0;
    virtual TSrcDest GetInputMonitor(int n) const = 0;
};
