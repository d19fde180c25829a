/*
 * Answers the base class's port questions from plain fields and brackets its handlers for
 * inspection. Each handler override passes the gate, runs the base handler, then records the call
 * and returns the base's result. A test can close the gate, wait until a handler is held there,
 * queue more work and open it again. The protocol thread's body idles on a semaphore that shutdown
 * posts.
 */
#include "tests/common/routing/test_protocol.h"

namespace routing_test {

CTestProtocol::CTestProtocol(eProtocols type, const char* name) : TRecordingProtocol(type, name, true)
{
    m_hWake = CPlatformServices::SemaphoreAllocate(&m_wakeSem, 0);
}

bool CTestProtocol::IsDestValid(TSrcDest dest, unsigned levelIdx)
{
    // The bound on levelIdx comes before the shift, so an index of 16 or more is refused. With
    // validLevels 0x0005, index 2 tests 0x0004 and passes, while index 1 tests 0x0002 and fails.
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
            // Skips the pend, so lookups run back to back until the flag clears or the thread is
            // told to stop.
            continue;
        }
        CPlatformServices::SemaphorePend(m_hWake, 50);
    }
    ++m_protocolLeft;
}

void CTestProtocol::ProcessShutdown()
{
    CProtocol::ProcessShutdown();
    // Posted after the base's shutdown, so a pending loop wakes to test ProtocolThreadAlive
    // without waiting out its timeout.
    CPlatformServices::SemaphorePost(m_hWake);
}

void CTestProtocol::Gate()
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    while (m_gateClosed) {
        m_heldAtGate = true;
        m_gateCond.notify_all();
        // The wait releases the mutex, letting OpenGate and HeldAtGate in; the loop tests the flag
        // again after a spurious wake.
        m_gateCond.wait(lock);
    }
    m_heldAtGate = false;
}

void CTestProtocol::CloseGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateClosed = true;
}

void CTestProtocol::OpenGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateClosed = false;
    m_gateCond.notify_all();
}

bool CTestProtocol::HeldAtGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    // Can stay true briefly after OpenGate, until the held thread has the mutex again.
    return m_heldAtGate;
}

bool CTestProtocol::OnRouteTake(TSrcDest dest, TLevel levels, TSrcDest src)
{
    Gate();
    const bool r = CProtocol::OnRouteTake(dest, levels, src);
    // Recorded after the base returns, so a test that sees the entry knows the base handler has
    // finished.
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
    // The id goes in the source place and the status in the destination place.
    Record("OnDeviceStatus", static_cast<unsigned>(deviceId), static_cast<unsigned>(deviceStatus), 0);
    return r;
}

}  // namespace routing_test
