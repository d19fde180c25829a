// A protocol kind that only tests run: what a new kind brings is this file
// and its line in a protocol table. It starts on any stream port, takes
// panel devices, and records what the routing core hands it.
#pragma once

#include "common/base/trace.h"
#include "config/sc_config.h"
#include "platform_linux/port_io.h"
#include "tests/common/routing/test_protocol.h"

namespace routing_test {

class CTestKindProtocol : public CTestProtocol {
public:
    static const eProtocols kType = PROTOCOL_PROBEL_SWP08;  // a number this card runs nothing for

    CTestKindProtocol() : CTestProtocol(kType, "TESTKIND") { ProtocolCanOwnDevices = true; }

    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings*, const SProtocolSetup& setup) override
    {
        if (port->getStream() == nullptr)
            return false;
        Init(setup.ProtocolManager);
        TraceStarted(portName);
        return true;
    }

    bool AttachConfiguredDevice(SDeviceSettings* device, void*, const SProtocolSetup&) override
    {
        if (device->DeviceType != DEVTYPE_PANEL)
            return false;
        attachedDevice = device->DeviceVebus;
        SC_TRACE(TRACE_CONFIGURATION, "Device - Device %x attached to the test kind\n", device->DeviceVebus);
        return true;
    }

    int attachedDevice = -1;
};

// Its table line. Beside its names and its system file word it takes a
// protocol thread stack of its own, and every take of it goes on to the
// router even when the table already holds the route.
const SProtocolKind kTestKindLine = {CTestKindProtocol::kType, MakeProtocol<CTestKindProtocol>, 1, "Test Kind",
                                     "Test Kind", "TESTKIND", false, 48, true, false, DEVTYPE_NONE, false};

}  // namespace routing_test
