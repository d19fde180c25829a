// Where the live configuration lives, and one record per device of the
// current configuration that has a file or options of its own.
// Owned by: the global _configProvider; lives for the whole process.
// Threads:  the main task fills it during a build (Init, SetWorkingDirectory,
//           AddDeviceConfig); protocol threads read it afterwards without a
//           lock. Every file read opens the file anew, so readers never share
//           a descriptor.
// Names:    a file name from the configuration is only ever a plain name
//           inside the working folder (no "/", no "..", no leading "."); a
//           path that does not fit is refused, never cut to another file.
#pragma once

#include <stdint.h>

#include "common/base/fixed_pool.h"
#include "common/base/linked_list.h"
#include "common/base/sc_types.h"
#include "config/device_config_source.h"

const int CONFIG_DEVICE_POOL = 256;
const int CONFIG_TEXT_LEN = 255;  // names and texts of at most 254 characters

class CConfigDevice : public CLinkItem {
public:
    CConfigDevice() : Address(0), DeviceClass(DEVTYPE_NONE), DeviceType(0), ConfigLength(0), Filename{}, Options{} {}

    int Address;              // the device's Vebus address
    eDeviceType DeviceClass;
    int DeviceType;           // model code
    uint32_t ConfigLength;    // size of its file, 0 when it has none
    char Filename[CONFIG_TEXT_LEN];  // relative to the working folder
    char Options[CONFIG_TEXT_LEN];
};

class CConfigProvider : public IDeviceConfigSource {
public:
    CConfigProvider();
    CConfigProvider(const CConfigProvider&) = delete;
    CConfigProvider& operator=(const CConfigProvider&) = delete;

    // Start of a build: every record back to the free list, no working folder.
    void Init();
    // At most 254 characters; a missing final "/" is added. A longer folder
    // is refused (false) and leaves none, so no file can be read.
    bool SetWorkingDirectory(const char* dir);
    const char* GetWorkingFolder() const override { return m_workingDir; }

    // Null when not initialised, for a negative address, a null text, both
    // texts empty, a file name that is not a plain name or too long, or when
    // all records are in use.
    void* AddDeviceConfig(int address, eDeviceType deviceClass, int deviceType, const char* filename,
                          const char* options);

    // Accessors on a handle: the "none" value for a null or stale handle or
    // an uninitialised provider (GetLength answers uninitialised too).
    int GetDeviceId(void* handle) const;          // none -1
    int GetDeviceType(void* handle) const override;        // none -1
    eDeviceType GetDeviceGroup(void* handle) const override;  // none DEVTYPE_NONE
    const char* GetConfigFilename(void* handle) const override;  // none null
    const char* GetDeviceOptions(void* handle) const;   // none null
    int GetLength(void* handle) const override;            // none -1

    // Reads up to len bytes of the device's file from offset; a read that
    // passes the end is cut to it. The count, or -1 (no file, bad handle or
    // buffer, offset outside the file, negative length).
    int GetConfigData(void* handle, unsigned char* buf, int offset, int len) override;
    // The same for any file of the working folder, measured now.
    int GetFileData(const char* name, unsigned char* buf, int offset, int len);
    // Size of a working-folder file; 0 when it cannot be had.
    int GetFileLength(const char* name);
    // 0 for a null or empty name or an uninitialised provider; else the count
    // read from working folder + name, or -1 when it cannot be read.
    int FillFromFile(const char* name, unsigned char* buf, int offset, int len);

    bool IsInitialised() const { return m_initd; }
    int DevicesInUse() const { return m_validDevices.GetQuickCount(); }
    int DevicesFree() const { return static_cast<int>(m_devices.FreeCount()); }
    int DevicesHighWater() const { return static_cast<int>(m_devices.HighWater()); }  // most records in use at once
    unsigned DevicesMissed() const { return m_devices.Misses(); }  // AddDeviceConfig calls that found none free

private:
    CConfigDevice* Record(void* handle) const;
    bool MakePath(const char* name, char* path, unsigned size);
    int ReadFrom(const char* name, unsigned char* buf, int offset, int len, int32_t length);

    // Unlisted in the census; every record goes back when the next build
    // starts.
    CFixedPool<CConfigDevice, CONFIG_DEVICE_POOL> m_devices{"device records", CENSUS_UNLISTED};
    CLinkedList m_validDevices;
    bool m_initd;
    char m_workingDir[CONFIG_TEXT_LEN];
};

extern CConfigProvider _configProvider;
