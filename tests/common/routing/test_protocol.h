// A scripted protocol for routing tests: its port options are plain fields
// the test sets, and it records every Send and every handler call so a test
// can wait for, and inspect, what the base decided.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/routing/protocol_manager.h"
#include "tests/support/recording_protocol.h"

namespace routing_test {

using SEvent = sc_test::SProtocolEvent;

class CTestProtocol : public sc_test::TRecordingProtocol<CProtocol> {
public:
    CTestProtocol(eProtocols type = PROTOCOL_ZELNOR, const char* name = "TEST");

    // Port options.
    TLevel validLevels = 0xFFFF;
    TSrcDest validStart = 0;
    TSrcDest validEnd = 63;
    bool controlling = false;
    TLevel controlledLevels = 0;  // router levels
    bool updatesAsTakes = false;
    // The protocol thread keeps looking protocols up through the manager.
    std::atomic<bool> lookUpProtocols{false};

    bool IsDestValid(TSrcDest dest, unsigned levelIdx) override;
    bool IsDestValid(TSrcDest dest) override;
    bool IsControllingProtocol(TSrcDest dest, unsigned levelIdx) override;
    bool IsControllingProtocol(TSrcDest dest) override;
    bool IsUpdateValidAsTake(TSrcDest dest, unsigned levelIdx) override;
    bool IsUpdateValidAsTake(TSrcDest dest) override;

    void ProcessProtocol() override;
    void ProcessShutdown() override;

    bool OnRouteTake(TSrcDest dest, TLevel levels, TSrcDest src) override;
    bool OnRouteUpdate(TSrcDest dest, TLevel levels) override;
    bool OnLockTake(TSrcDest dest, TDestLock lockState) override;
    bool OnLockUpdate(TSrcDest dest) override;
    bool OnSalvoRequest(int salvo) override;
    bool OnDeviceStatus(int deviceId, int deviceStatus) override;

    // While closed, the update thread stops at the start of its next handler.
    void CloseGate();
    void OpenGate();
    // True once the update thread is held at the closed gate.
    bool HeldAtGate();

    // Thread-body bookkeeping, for the shutdown handshake tests.
    int ProtocolLoopsEntered() const { return m_protocolEntered; }
    int ProtocolLoopsLeft() const { return m_protocolLeft; }

private:
    void Gate();

    std::mutex m_gateMutex;
    std::condition_variable m_gateCond;
    bool m_gateClosed = false;
    bool m_heldAtGate = false;
    std::atomic<int> m_protocolEntered{0};
    std::atomic<int> m_protocolLeft{0};
    PlatformSemaphoreType m_wakeSem;
    PlatformSemaphoreHandle m_hWake;
};

}  // namespace routing_test
