// A stub protocol (stub_protocol.h) that records every Send, and what a
// derived class adds with Record, so that a test can wait for and inspect
// what the protocol base decided. Thread-safe: the protocol's threads record
// while the test reads and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/stub_protocol.h"

namespace sc_test {

struct SProtocolEvent {
    std::string what;  // "SendXptTake", "OnRouteUpdate", ...
    unsigned a;        // source, or lock state, salvo, device id
    unsigned dest;     // destination (or device status)
    unsigned levels;
    bool operator==(const SProtocolEvent& o) const
    {
        return what == o.what && a == o.a && dest == o.dest && levels == o.levels;
    }
};

template <class Base>
class TRecordingProtocol : public TStubProtocol<Base> {
public:
    using TStubProtocol<Base>::TStubProtocol;

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return Record("SendXptTake", src, dest, levels);
    }
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return Record("SendXptUpdate", src, dest, levels);
    }
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return Record("SendXptAcknowledge", src, dest, levels);
    }
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override
    {
        return Record("SendLockTake", lockState, dest, 0);
    }
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override
    {
        return Record("SendLockUpdate", lockState, dest, 0);
    }
    bool SendSalvoRequest(int salvo) override { return Record("SendSalvoRequest", static_cast<unsigned>(salvo), 0, 0); }

    std::vector<SProtocolEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        return m_events;
    }
    std::vector<SProtocolEvent> Events(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        std::vector<SProtocolEvent> out;
        for (const SProtocolEvent& e : m_events)
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    size_t Count(const std::string& what) { return Events(what).size(); }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_events.clear();
    }
    // Waits (bounded) until at least n events are recorded, or n named what.
    bool WaitEvents(size_t n, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_eventMutex);
        return m_eventCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= n; });
    }
    bool WaitCount(const std::string& what, size_t n, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_eventMutex);
        return m_eventCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(what) >= n; });
    }
    // True if no more than n events are recorded within a short window.
    bool QuietAt(size_t n, int windowMs)
    {
        std::unique_lock<std::mutex> lock(m_eventMutex);
        return !m_eventCond.wait_for(lock, std::chrono::milliseconds(windowMs), [&] { return m_events.size() > n; });
    }

protected:
    bool Record(const std::string& what, unsigned a, unsigned dest, unsigned levels)
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_events.push_back(SProtocolEvent{what, a, dest, levels});
        m_eventCond.notify_all();
        return true;
    }

private:
    size_t CountLocked(const std::string& what) const
    {
        size_t c = 0;
        for (const SProtocolEvent& e : m_events)
            c += e.what == what ? 1 : 0;
        return c;
    }

    std::mutex m_eventMutex;
    std::condition_variable m_eventCond;
    std::vector<SProtocolEvent> m_events;
};

}  // namespace sc_test
