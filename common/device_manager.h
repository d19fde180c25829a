// Status of the configured devices (start-up form).
#pragma once

class CDeviceManager {
public:
    bool Init() { return true; }
    bool SetDeviceReconfigureRequired(int) { return false; }
};
