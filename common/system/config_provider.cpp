/*
 * Keeps a pool of per-device records and reads files by plain name from one working folder. A
 * build calls Init, then SetWorkingDirectory, then AddDeviceConfig; the pointer this returns is an
 * opaque handle, which the accessors turn back into a record through Record. Reads by handle and
 * by name both pass through ReadFrom, which cuts the request to the file's length, and
 * FillFromFile, which opens the file for that one call. While the working folder is empty MakePath
 * refuses every name, so nothing can be opened.
 */
#include "common/system/config_provider.h"

#include <stdio.h>
#include <string.h>

#include "common/base/trace.h"
#include "lib/util/simple_file.h"

CConfigProvider _configProvider;

namespace {

// Bounded copy that cuts: for option texts only, never for names of files.
void CopyText(char* dst, const char* src)
{
    // strncpy adds no terminator when the source fills the count, hence the next line. A text of
    // 300 characters keeps its first 254.
    strncpy(dst, src, CONFIG_TEXT_LEN - 1);
    dst[CONFIG_TEXT_LEN - 1] = '\0';
}

}  // namespace

CConfigProvider::CConfigProvider() : m_initd(false), m_workingDir{} {}

void CConfigProvider::Init()
{
    // Before the first Init AddDeviceConfig refuses every call, so there is nothing to take back.
    // On later calls the handles given out so far must be dropped, because their records can be
    // lent again for other devices.
    if (m_initd) {
        while (CLinkItem* item = m_validDevices.GetFirst()) {
            m_validDevices.Remove(item);
            m_devices.Give(static_cast<CConfigDevice*>(item));
        }
    }
    m_workingDir[0] = '\0';
    m_initd = true;
}

bool CConfigProvider::SetWorkingDirectory(const char* dir)
{
    // Cleared before the checks, so a refused folder leaves none instead of the previous one.
    m_workingDir[0] = '\0';
    if (dir == nullptr)
        return false;
    size_t n = strlen(dir);
    bool slash = n > 0 && dir[n - 1] == '/';
    // Room is needed for the terminator and for a missing slash: 254 characters ending in "/" fit,
    // 254 without it would need 255 and are refused, 253 without it just fit.
    if (n == 0 || n + (slash ? 0 : 1) > CONFIG_TEXT_LEN - 1) {
        SC_TRACE(TRACE_CONFIGURATION, "ConfigProvider: working folder refused (%u characters)\n",
                 static_cast<unsigned>(n));
        return false;
    }
    memcpy(m_workingDir, dir, n);
    if (!slash)
        m_workingDir[n++] = '/';
    m_workingDir[n] = '\0';
    return true;
}

// Joins folder and name; the folder already ends in "/". On false the buffer may be unset or hold
// a cut path, so it must not be used. Callers rule out a null name first.
bool CConfigProvider::MakePath(const char* name, char* path, unsigned size)
{
    const char* why = nullptr;
    if (m_workingDir[0] == '\0')
        why = "no working folder";  // a name would be taken from wherever the process runs
    else if (!IsPlainFileName(name))
        why = "not a plain name";
    else {
        int n = snprintf(path, size, "%s%s", m_workingDir, name);
        // snprintf returns the length the whole text needs, so n >= size means it was cut: a
        // folder of 200 and a name of 60 characters need 260 and do not fit in 255.
        if (n < 0 || static_cast<unsigned>(n) >= size)
            why = "path too long";
    }
    if (why == nullptr)
        return true;
    SC_TRACE(TRACE_CONFIGURATION, "ConfigProvider: refused file name %.64s (%s)\n", name, why);
    return false;
}

void* CConfigProvider::AddDeviceConfig(int address, eDeviceType deviceClass, int deviceType, const char* filename,
                                       const char* options)
{
    // The argument and name checks come before Take, so a refused call uses up no record.
    // Addresses are not compared: adding one twice makes two records.
    if (!m_initd || address < 0 || filename == nullptr || options == nullptr)
        return nullptr;
    if (filename[0] == '\0' && options[0] == '\0')
        return nullptr;
    char path[CONFIG_TEXT_LEN];
    // The path is built only to test the name. The record stores the bare name, and each read
    // joins it to the folder again.
    if (filename[0] != '\0' && !MakePath(filename, path, sizeof path))
        return nullptr;
    CConfigDevice* d = m_devices.Take();
    if (d == nullptr) {
        SC_TRACE(TRACE_CONFIGURATION, "ConfigProvider: no record free for device %d\n", address);
        return nullptr;
    }
    d->Address = address;
    d->DeviceClass = deviceClass;
    d->DeviceType = deviceType;
    // Cannot overflow: folder plus name fitted in a buffer of the same size just above.
    strcpy(d->Filename, filename);
    CopyText(d->Options, options);
    int length = filename[0] == '\0' ? 0 : GetFileLength(filename);
    // A file that is missing or empty still leaves a valid record with length 0, and GetConfigData
    // then answers -1 for it.
    d->ConfigLength = length > 0 ? static_cast<uint32_t>(length) : 0;
    // Listed only once its fields are filled, since Record accepts nothing that is not in this
    // list.
    m_validDevices.InsertLast(d);
    return d;
}

CConfigDevice* CConfigProvider::Record(void* handle) const
{
    // Only a record of this pool that is in use: a handle from an earlier
    // build reads as no record.
    if (!m_devices.Owns(handle))
        return nullptr;
    // Owns has to come before the cast: the handle is an untyped pointer, and Parent may be read
    // only once it is known to be a record of the pool.
    CConfigDevice* d = static_cast<CConfigDevice*>(handle);
    if (d->Parent != &m_validDevices)
        return nullptr;
    return d;
}

int CConfigProvider::GetDeviceId(void* handle) const
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    return d == nullptr ? -1 : d->Address;
}

int CConfigProvider::GetDeviceType(void* handle) const
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    return d == nullptr ? -1 : d->DeviceType;
}

eDeviceType CConfigProvider::GetDeviceGroup(void* handle) const
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    return d == nullptr ? DEVTYPE_NONE : d->DeviceClass;
}

const char* CConfigProvider::GetConfigFilename(void* handle) const
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    // Points into the record itself, so the caller must not keep it past the next Init.
    return d == nullptr ? nullptr : d->Filename;
}

const char* CConfigProvider::GetDeviceOptions(void* handle) const
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    return d == nullptr ? nullptr : d->Options;
}

int CConfigProvider::GetLength(void* handle) const
{
    CConfigDevice* d = Record(handle);
    return d == nullptr ? -1 : static_cast<int>(d->ConfigLength);
}

int CConfigProvider::ReadFrom(const char* name, unsigned char* buf, int offset, int len, int32_t length)
{
    // An offset past the end, a negative offset or length is an error and
    // never reaches the read as a negative count.
    if (buf == nullptr || offset < 0 || len < 0 || length <= 0 || offset > length)
        return -1;
    // Added in 64 bits because offset + len can exceed an int. With length 100, offset 90 and len
    // 20, len becomes 10; an offset equal to the length asks for 0 bytes.
    if (static_cast<int64_t>(offset) + len > length)
        len = length - offset;
    return FillFromFile(name, buf, offset, len);
}

int CConfigProvider::GetConfigData(void* handle, unsigned char* buf, int offset, int len)
{
    CConfigDevice* d = m_initd ? Record(handle) : nullptr;
    if (d == nullptr || d->ConfigLength == 0)
        return -1;
    // Uses the length measured when the record was added, so bytes appended to the file since then
    // are not read.
    return ReadFrom(d->Filename, buf, offset, len, static_cast<int32_t>(d->ConfigLength));
}

int CConfigProvider::GetFileData(const char* name, unsigned char* buf, int offset, int len)
{
    if (!m_initd)
        return -1;
    int length = GetFileLength(name);
    if (length <= 0)
        return -1;
    return ReadFrom(name, buf, offset, len, length);
}

int CConfigProvider::GetFileLength(const char* name)
{
    if (!m_initd || name == nullptr || name[0] == '\0')
        return 0;
    char path[CONFIG_TEXT_LEN];
    if (!MakePath(name, path, sizeof path))
        return 0;
    CSimpleFile file;
    if (file.open(path) != 0)
        return 0;
    return file.filelength();
}

int CConfigProvider::FillFromFile(const char* name, unsigned char* buf, int offset, int len)
{
    if (!m_initd || name == nullptr || name[0] == '\0')
        return 0;
    if (buf == nullptr || offset < 0 || len < 0)
        return -1;
    char path[CONFIG_TEXT_LEN];
    if (!MakePath(name, path, sizeof path))
        return -1;
    CSimpleFile file;
    // Checks the offset again against the file as it is now, because it may have shrunk since the
    // caller's length was measured.
    if (file.open(path) != 0 || offset > file.filelength())
        return -1;
    file.seek(offset);
    int got = file.read(buf, static_cast<unsigned>(len));
    file.close();
    return got;
}
