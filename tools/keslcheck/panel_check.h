// keslcheck's reading of panel files: loads one the way the hosted-panel
// protocol does and prints what the card makes of it.
#pragma once

#include <string>

struct SPanelCheckResult {
    int errors = 0;
    int warnings = 0;
};

// dir ends in '/'; model is the device's model code (the system file's
// deviceCode).
SPanelCheckResult CheckPanelFile(const std::string& dir, const char* file, int model);
