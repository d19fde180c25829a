// The system configuration record. Its reader and the full data model come
// with the system file; start-up needs only the configuration name.
#pragma once

const int SC_CONFIG_NAME_LEN = 128;

class CScConfig {
public:
    CScConfig() : configName{} {}

    char configName[SC_CONFIG_NAME_LEN];  // first member: "the configuration's name"
};
