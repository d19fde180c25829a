// What a panel's logic asks of the protocol that hosts it: the requests its
// keys make, which enter the system exactly as if the panel had sent them,
// and the state its keys show. System numbers throughout.
//
// Implemented by: the hosted-panel protocol (CVebusDumbProtocol); tests and
//           tools bring their own.
// Threads:  called on the hosting protocol's thread, under its lock.
#pragma once

#include "common/base/sc_types.h"

class CRouter;

class IPanelHost {
public:
    virtual ~IPanelHost() {}

    // Requests; false when refused.
    virtual bool PanelTake(TSrcDest src, TSrcDest dest, TLevel levels) = 0;
    virtual bool PanelLock(TSrcDest dest, TDestLock state) = 0;
    virtual bool PanelSalvo(int salvo) = 0;

    // The source routed to dest on one level (65535 when there is none to
    // read), the lock of dest (false when it cannot be read), whether every
    // crosspoint of a salvo is made now.
    virtual TSrcDest PanelRoute(TSrcDest dest, int level) = 0;
    virtual bool PanelLockState(TSrcDest dest, TDestLock* state) = 0;
    virtual bool PanelSalvoMade(int salvo) = 0;
    // The frame's own router (its monitors), or null when the configuration
    // has none.
    virtual CRouter* PanelLocalRouter() = 0;
};
