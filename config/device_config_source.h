// The current configuration's records of devices that have a file or options
// of their own, as the protocols that configure devices read them: the
// hosted panels take a panel's model and file, the Zirodo-Zire server sends
// a panel its file. CConfigProvider (common/system/) is the one
// implementation. A record is held through an untyped handle; the accessors
// answer "none" for a null or stale handle.
#pragma once

#include "common/base/sc_types.h"

class IDeviceConfigSource {
public:
    virtual ~IDeviceConfigSource() {}

    virtual const char* GetWorkingFolder() const = 0;
    virtual int GetDeviceType(void* handle) const = 0;           // none -1
    virtual eDeviceType GetDeviceGroup(void* handle) const = 0;  // none DEVTYPE_NONE
    virtual const char* GetConfigFilename(void* handle) const = 0;  // none null
    virtual int GetLength(void* handle) const = 0;               // none -1
    // Up to len bytes of the device's file from offset; the count, or -1.
    virtual int GetConfigData(void* handle, unsigned char* buf, int offset, int len) = 0;

    // A name that stays inside the working folder: not empty, no "/", no
    // "..", not starting with ".".
    static bool IsPlainFileName(const char* name);
};
