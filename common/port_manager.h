// Pool of port objects (start-up form).
#pragma once

class CPortManager {
public:
    bool Init() { return true; }
};
