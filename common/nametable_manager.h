// The system and panel name tables (start-up form).
#pragma once

class CNameTableManager {
public:
    bool Init() { return true; }
};
