/*
 * Keeps one record per device identifier in parallel arrays: status, owning protocol, attached
 * protocol, configured flag and pending reconfigure request share an index. Init must run once
 * before the operations that lock, since it allocates the mutex handle and then clears the slots
 * through Reset. SetDeviceValid counts a device in the census when it is first marked, and Reset
 * empties that count together with the arrays.
 */
#include "common/routing/device_manager.h"

#include "common/base/sc_assert.h"
#include "platform_linux/scoped_lock.h"

CDeviceManager::CDeviceManager() : Initd(false), m_hMutex(nullptr)
{
    for (int i = 0; i < kDevices; ++i) {
        _deviceStatus[i] = DEVICESTAT_OFFLINE;
        _deviceOwner[i] = nullptr;
        _deviceAttached[i] = nullptr;
        _deviceValid[i] = false;
        _deviceReconfigureRequired[i] = false;
    }
}

bool CDeviceManager::Init()
{
    FATAL_ASSERT(!Initd);
    m_hMutex = CPlatformServices::MutexAllocate(&m_Mutex);
    // Set before Reset, which asserts it.
    Initd = true;
    Reset();
    return true;
}

void CDeviceManager::Reset()
{
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    for (int i = 0; i < kDevices; ++i) {
        _deviceStatus[i] = DEVICESTAT_OFFLINE;
        _deviceOwner[i] = nullptr;
        _deviceAttached[i] = nullptr;
        _deviceValid[i] = false;
        _deviceReconfigureRequired[i] = false;
    }
    m_use.GaveAll();
}

void CDeviceManager::SetDeviceValid(int id, CProtocol* attachedTo)
{
    if (!IsUsableId(id)) {
        m_use.Missed();
        return;
    }
    if (!_deviceValid[id])
        m_use.Took();
    _deviceValid[id] = true;
    if (attachedTo != nullptr)
        _deviceAttached[id] = attachedTo;
}

CProtocol* CDeviceManager::GetAttachedProtocol(int id)
{
    return IsUsableId(id) && _deviceValid[id] ? _deviceAttached[id] : nullptr;
}

bool CDeviceManager::GetDeviceValid(int id)
{
    return IsUsableId(id) && _deviceValid[id];
}

bool CDeviceManager::SetDeviceStatus(int id, EDeviceStatus status, CProtocol* owner)
{
    FATAL_ASSERT(Initd);
    if (!IsUsableId(id))
        return false;
    // Any status but off line is stored as on line.
    const EDeviceStatus st = status != DEVICESTAT_OFFLINE ? DEVICESTAT_ONLINE : DEVICESTAT_OFFLINE;
    CScopedLock lock(m_hMutex);
    if (_deviceOwner[id] != nullptr && _deviceOwner[id] != owner && st != DEVICESTAT_ONLINE)
        return false;
    // An off-line report that gets here still records its sender: after owner A takes the device
    // off line, A stays owner and B's off-line report is refused.
    _deviceStatus[id] = st;
    _deviceOwner[id] = owner;
    return true;
}

EDeviceStatus CDeviceManager::GetDeviceStatus(int id)
{
    return IsUsableId(id) ? _deviceStatus[id] : DEVICESTAT_OFFLINE;
}

CProtocol* CDeviceManager::GetOwnerProtocol(int id)
{
    FATAL_ASSERT(Initd);
    if (!IsUsableId(id))
        return nullptr;
    CScopedLock lock(m_hMutex);
    // A status report may set an owner before the device is configured; it stays hidden until
    // then.
    return _deviceValid[id] ? _deviceOwner[id] : nullptr;
}

bool CDeviceManager::SetDeviceReconfigureRequired(int id)
{
    // Before Init there is no mutex to lock, so the request is refused.
    if (!Initd || !IsUsableId(id))
        return false;
    CScopedLock lock(m_hMutex);
    if (!_deviceValid[id])
        return false;
    _deviceReconfigureRequired[id] = true;
    return true;
}

bool CDeviceManager::GetDeviceReconfigureRequired(int id)
{
    FATAL_ASSERT(Initd);
    if (!IsUsableId(id))
        return false;
    CScopedLock lock(m_hMutex);
    if (!_deviceValid[id])
        return false;
    // Read and cleared under one lock, so a request made meanwhile is kept for the next call.
    const bool flag = _deviceReconfigureRequired[id];
    _deviceReconfigureRequired[id] = false;
    return flag;
}
