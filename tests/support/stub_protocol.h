// A protocol with every operation defaulted, for the tests, fuzz targets and
// benchmarks that need a protocol without a peer: each Send succeeds and puts
// nothing on a wire, and the protocol thread returns at once (it then waits
// for its next start). Base is CProtocol, or CAdvancedProtocol for a stub
// with the port options; a stub overrides only what it is about.
// Header-only: fuzz targets and benchmarks use it without the harness.
#pragma once

#include "common/routing/advanced_protocol.h"
#include "common/routing/protocol.h"

namespace sc_test {

template <class Base>
class TStubProtocol : public Base {
public:
    // Type and name as the base leaves them (PROTOCOL_NONE, "").
    TStubProtocol() {}
    explicit TStubProtocol(eProtocols type, const char* name = "STUB", bool canOwnDevices = false)
    {
        this->ProtocolType = type;
        this->ProtocolName = name;
        this->ProtocolCanOwnDevices = canOwnDevices;
    }

    void ProcessProtocol() override {}
    bool SendXptTake(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendXptUpdate(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendXptAcknowledge(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendLockTake(TSrcDest, TDestLock) override { return true; }
    bool SendLockUpdate(TSrcDest, TDestLock) override { return true; }
    bool SendSalvoRequest(int) override { return true; }
};

using CStubProtocol = TStubProtocol<CProtocol>;
using CStubAdvancedProtocol = TStubProtocol<CAdvancedProtocol>;

}  // namespace sc_test
