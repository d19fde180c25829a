#include "tests/common/routing/test_protocol.h"

#include <chrono>

namespace routing_test {

CTestProtocol::CTestProtocol(eProtocols type, const char* name)
{
    ProtocolType = type;
    ProtocolName = name;
    ProtocolCanOwnDevices = true;
    m_hWake = CPlatformServices::SemaphoreAllocate(&m_wakeSem, 0);
}

bool CTestProtocol::IsDestValid(TSrcDest dest, unsigned levelIdx)
{
    return IsDestValid(dest) && levelIdx < 16 && (validLevels & (1u << levelIdx)) != 0;
}
bool CTestProtocol::IsDestValid(TSrcDest dest)
{
    return dest >= validStart && dest <= validEnd;
}
bool CTestProtocol::IsControllingProtocol(TSrcDest, unsigned levelIdx)
{
    return controlling && levelIdx < 16 && (controlledLevels & (1u << levelIdx)) != 0;
}
bool CTestProtocol::IsControllingProtocol(TSrcDest)
{
    return controlling;
}
bool CTestProtocol::IsUpdateValidAsTake(TSrcDest dest, unsigned levelIdx)
{
    return updatesAsTakes && IsDestValid(dest, levelIdx);
}
bool CTestProtocol::IsUpdateValidAsTake(TSrcDest dest)
{
    return updatesAsTakes && IsDestValid(dest);
}

void CTestProtocol::ProcessProtocol()
{
    ++m_protocolEntered;
    while (ProtocolThreadAlive()) {
        if (lookUpProtocols) {
            static_cast<CProtocolManager*>(GetProtocolManager())->GetProtocolByIndex(0);  // its context is the manager
            continue;
        }
        CPlatformServices::SemaphorePend(m_hWake, 50);
    }
    ++m_protocolLeft;
}

void CTestProtocol::ProcessShutdown()
{
    CProtocol::ProcessShutdown();
    CPlatformServices::SemaphorePost(m_hWake);
}

bool CTestProtocol::Record(const std::string& what, unsigned a, unsigned dest, unsigned levels)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(SEvent{what, a, dest, levels});
    m_cond.notify_all();
    return true;
}

void CTestProtocol::Gate()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_gateClosed) {
        m_heldAtGate = true;
        m_cond.notify_all();
        m_cond.wait(lock);
    }
    m_heldAtGate = false;
}

void CTestProtocol::CloseGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = true;
}

void CTestProtocol::OpenGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = false;
    m_cond.notify_all();
}

bool CTestProtocol::HeldAtGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldAtGate;
}

bool CTestProtocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return Record("SendXptTake", src, dest, levels);
}
bool CTestProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return Record("SendXptUpdate", src, dest, levels);
}
bool CTestProtocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return Record("SendXptAcknowledge", src, dest, levels);
}
bool CTestProtocol::SendLockTake(TSrcDest dest, TDestLock lockState)
{
    return Record("SendLockTake", lockState, dest, 0);
}
bool CTestProtocol::SendLockUpdate(TSrcDest dest, TDestLock lockState)
{
    return Record("SendLockUpdate", lockState, dest, 0);
}
bool CTestProtocol::SendSalvoRequest(int salvo)
{
    return Record("SendSalvoRequest", static_cast<unsigned>(salvo), 0, 0);
}

bool CTestProtocol::OnRouteTake(TSrcDest dest, TLevel levels, TSrcDest src)
{
    Gate();
    const bool r = CProtocol::OnRouteTake(dest, levels, src);
    Record("OnRouteTake", src, dest, levels);
    return r;
}
bool CTestProtocol::OnRouteUpdate(TSrcDest dest, TLevel levels)
{
    Gate();
    const bool r = CProtocol::OnRouteUpdate(dest, levels);
    Record("OnRouteUpdate", 0, dest, levels);
    return r;
}
bool CTestProtocol::OnLockTake(TSrcDest dest, TDestLock lockState)
{
    Gate();
    const bool r = CProtocol::OnLockTake(dest, lockState);
    Record("OnLockTake", lockState, dest, 0);
    return r;
}
bool CTestProtocol::OnLockUpdate(TSrcDest dest)
{
    Gate();
    const bool r = CProtocol::OnLockUpdate(dest);
    Record("OnLockUpdate", 0, dest, 0);
    return r;
}
bool CTestProtocol::OnSalvoRequest(int salvo)
{
    Gate();
    const bool r = CProtocol::OnSalvoRequest(salvo);
    Record("OnSalvoRequest", static_cast<unsigned>(salvo), 0, 0);
    return r;
}
bool CTestProtocol::OnDeviceStatus(int deviceId, int deviceStatus)
{
    Gate();
    const bool r = CProtocol::OnDeviceStatus(deviceId, deviceStatus);
    Record("OnDeviceStatus", static_cast<unsigned>(deviceId), static_cast<unsigned>(deviceStatus), 0);
    return r;
}

std::vector<SEvent> CTestProtocol::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<SEvent> CTestProtocol::Events(const std::string& what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SEvent> out;
    for (const SEvent& e : m_events)
        if (e.what == what)
            out.push_back(e);
    return out;
}

size_t CTestProtocol::Count(const std::string& what)
{
    return Events(what).size();
}

void CTestProtocol::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

bool CTestProtocol::WaitCount(const std::string& what, size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto count = [&] {
        size_t c = 0;
        for (const SEvent& e : m_events)
            c += e.what == what ? 1 : 0;
        return c;
    };
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count() >= n; });
}

}  // namespace routing_test
