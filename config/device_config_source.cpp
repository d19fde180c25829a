/*
 * Screens a file name by its text alone, without touching the file system.
 */
#include "config/device_config_source.h"

#include <string.h>

bool IDeviceConfigSource::IsPlainFileName(const char* name)
{
    return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr &&
           strstr(name, "..") == nullptr;
}
