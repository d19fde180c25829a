// A concrete advanced protocol for tests: its Send operations only record
// what the base asked for, and its protocol thread idles until shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/recording_protocol.h"

namespace adv_test {

using SSent = sc_test::SProtocolEvent;

class CTestAdvanced : public sc_test::TRecordingProtocol<CAdvancedProtocol> {
public:
    explicit CTestAdvanced(eProtocols type = PROTOCOL_ZELNOR, const char* name = "ADV")
        : TRecordingProtocol(type, name, true)
    {
    }

    void ProcessProtocol() override
    {
        std::unique_lock<std::mutex> lock(m_idleMutex);
        while (ProtocolThreadAlive())
            m_idleCond.wait_for(lock, std::chrono::milliseconds(50));
    }
    void ProcessShutdown() override
    {
        CAdvancedProtocol::ProcessShutdown();
        m_idleCond.notify_all();
    }

    std::vector<SSent> Sent() { return Events(); }
    // Waits (bounded) until at least n sends are recorded.
    bool WaitSent(size_t n, int timeoutMs) { return WaitEvents(n, timeoutMs); }

    // Exposes the protected level helpers of the options class.
    using CAdvancedProtocol::ControllingLevels;
    using CAdvancedProtocol::PeriodicRefreshCurrent;

private:
    std::mutex m_idleMutex;
    std::condition_variable m_idleCond;
};

}  // namespace adv_test
