// Status of the configured devices (panels, routers, other controllers),
// indexed by Vebus address: whether each is configured, on line, which
// protocol owns it and whether its configuration must be sent again.
//
// Threads:  protocol threads report status; the main thread resets it at
//           every teardown; the console sets reconfiguration requests.
// Locking:  m_Mutex guards the arrays for the operations that change more
//           than one element; single-element reads go without it.
#pragma once

#include "common/base/fixed_pool.h"
#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"

class CProtocol;

class CDeviceManager {
public:
    static const int kDevices = 256;  // identifiers 1..255 are usable

    CDeviceManager();

    bool Init();
    void Reset();

    // attachedTo: the protocol the configuration gave the device to (the
    // menus name its port before the device has reported).
    void SetDeviceValid(int id, CProtocol* attachedTo = nullptr);
    bool GetDeviceValid(int id);
    // A protocol that does not own a device cannot take it off line; one
    // that reports it on line becomes its owner. True if the report was
    // taken (a usable identifier and not overruled by the owner rule).
    bool SetDeviceStatus(int id, EDeviceStatus status, CProtocol* owner);
    EDeviceStatus GetDeviceStatus(int id);
    CProtocol* GetOwnerProtocol(int id);
    CProtocol* GetAttachedProtocol(int id);
    bool SetDeviceReconfigureRequired(int id);
    bool GetDeviceReconfigureRequired(int id);  // reads and clears

    static bool IsUsableId(int id) { return id >= 1 && id < kDevices; }

private:
    bool Initd;
    PlatformMutexType m_Mutex;
    PlatformMutexHandle m_hMutex;
    EDeviceStatus _deviceStatus[kDevices];
    CProtocol* _deviceOwner[kDevices];
    CProtocol* _deviceAttached[kDevices];
    bool _deviceValid[kDevices];
    bool _deviceReconfigureRequired[kDevices];
    // In the census: configured (valid) devices of the 255 identifiers; a
    // miss is a device marked valid with an unusable identifier.
    CPoolCount m_use{"devices", kDevices - 1, CENSUS_DEVICES};
};
