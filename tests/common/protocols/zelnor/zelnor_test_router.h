// A Zelnor router protocol that records what it reports to the protocol base
// (and optionally passes it on), so translation tests see exactly the system
// routes a router line becomes. Protocol threads never end: objects are kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/protocols/zelnor/zelnor_router_protocol.h"
#include "tests/common/routing/rig.h"

namespace zr_test {

struct SReport {
    std::string what;  // "update" or "lock"
    unsigned src;      // source, or lock state
    unsigned dest;
    unsigned levels;
    bool operator==(const SReport& o) const
    {
        return what == o.what && src == o.src && dest == o.dest && levels == o.levels;
    }
};

inline std::ostream& operator<<(std::ostream& os, const SReport& r)
{
    return os << r.what << "(S" << r.src << " D" << r.dest << " L" << std::hex << r.levels << std::dec << ")";
}

class CRecordingRouter : public CZelnorRouterProtocol {
public:
    using CZelnorRouterProtocol::ProcessMessage;
    using CZelnorRouterProtocol::ReceiveByte;

    // False: reports only recorded; true: recorded and passed to the base.
    bool passOn = false;

    bool ReceiveXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        Record({"update", src, dest, levels});
        return passOn ? CZelnorRouterProtocol::ReceiveXptUpdate(src, dest, levels) : true;
    }
    bool ReceiveLockUpdate(TSrcDest dest, TDestLock state) override
    {
        Record({"lock", static_cast<unsigned>(state), dest, 0});
        return passOn ? CZelnorRouterProtocol::ReceiveLockUpdate(dest, state) : true;
    }
    bool ReceiveXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        Record({"take", src, dest, levels});
        return passOn ? CZelnorRouterProtocol::ReceiveXptTake(src, dest, levels) : true;
    }

    std::vector<SReport> Reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    std::vector<SReport> TakeReports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SReport> r;
        r.swap(m_reports);
        return r;
    }
    // Feeds one line (the CR is added) straight to the line handler.
    void Line(const std::string& text)
    {
        std::string s = text + "\r";
        ProcessMessage(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(s.size()));
    }

private:
    void Record(const SReport& r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(r);
    }
    std::mutex m_mutex;
    std::vector<SReport> m_reports;
};

}  // namespace zr_test
