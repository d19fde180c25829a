// A scripted protocol for routing tests: its port options are plain fields
// the test sets, and it records every Send and every handler call so a test
// can wait for, and inspect, what the base decided.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/routing/protocol.h"
#include "common/routing/protocol_manager.h"

namespace routing_test {

struct SEvent {
    std::string what;  // "SendXptTake", "OnRouteUpdate", ...
    unsigned a;        // source, or lock state, salvo, device id
    unsigned dest;     // destination (or device status)
    unsigned levels;
};

class CTestProtocol : public CProtocol {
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

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvo) override;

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

    std::vector<SEvent> Events();
    std::vector<SEvent> Events(const std::string& what);
    size_t Count(const std::string& what);
    void Clear();
    // Waits (bounded) until at least n events named what are recorded.
    bool WaitCount(const std::string& what, size_t n, int timeoutMs);

    // Thread-body bookkeeping, for the shutdown handshake tests.
    int ProtocolLoopsEntered() const { return m_protocolEntered; }
    int ProtocolLoopsLeft() const { return m_protocolLeft; }

private:
    bool Record(const std::string& what, unsigned a, unsigned dest, unsigned levels);
    void Gate();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SEvent> m_events;
    bool m_gateClosed = false;
    bool m_heldAtGate = false;
    std::atomic<int> m_protocolEntered{0};
    std::atomic<int> m_protocolLeft{0};
    PlatformSemaphoreType m_wakeSem;
    PlatformSemaphoreHandle m_hWake;
};

}  // namespace routing_test
