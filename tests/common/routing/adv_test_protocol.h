// A concrete advanced protocol for tests: its Send operations only record
// what the base asked for, and its protocol thread idles until shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/routing/advanced_protocol.h"

namespace adv_test {

struct SSent {
    std::string what;  // "SendXptTake", "SendXptUpdate", ...
    unsigned a;        // source, lock state or salvo
    unsigned dest;
    unsigned levels;
    bool operator==(const SSent& o) const
    {
        return what == o.what && a == o.a && dest == o.dest && levels == o.levels;
    }
};

class CTestAdvanced : public CAdvancedProtocol {
public:
    explicit CTestAdvanced(eProtocols type = PROTOCOL_ZELNOR, const char* name = "ADV")
    {
        ProtocolType = type;
        ProtocolName = name;
        ProtocolCanOwnDevices = true;
    }

    void ProcessProtocol() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (ProtocolThreadAlive())
            m_cond.wait_for(lock, std::chrono::milliseconds(50));
    }
    void ProcessShutdown() override
    {
        CAdvancedProtocol::ProcessShutdown();
        m_cond.notify_all();
    }

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override { return Record("SendXptTake", src, dest, levels); }
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return Record("SendXptUpdate", src, dest, levels);
    }
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return Record("SendXptAcknowledge", src, dest, levels);
    }
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override { return Record("SendLockTake", lockState, dest, 0); }
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override
    {
        return Record("SendLockUpdate", lockState, dest, 0);
    }
    bool SendSalvoRequest(int salvo) override { return Record("SendSalvoRequest", static_cast<unsigned>(salvo), 0, 0); }

    std::vector<SSent> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Waits (bounded) until at least n sends are recorded.
    bool WaitSent(size_t n, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_sent.size() >= n; });
    }
    // True if nothing more than n sends arrive within a short window.
    bool QuietAt(size_t n, int windowMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_cond.wait_for(lock, std::chrono::milliseconds(windowMs), [&] { return m_sent.size() > n; });
    }

    // Exposes the protected level helpers of the options class.
    using CAdvancedProtocol::ControllingLevels;
    using CAdvancedProtocol::PeriodicRefreshCurrent;

private:
    bool Record(const char* what, unsigned a, unsigned dest, unsigned levels)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(SSent{what, a, dest, levels});
        m_cond.notify_all();
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<SSent> m_sent;
};

}  // namespace adv_test
