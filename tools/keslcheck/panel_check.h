// keslcheck's reading of panel files: loads one the way the hosted-panel
// protocol does and prints what the card makes of it.
#pragma once

#include <string>

class CNameTable;

// The card's own name tables, which a panel file without names of its own
// uses: LCD panels the long names, XY panels the short ones.
struct SSystemNames {
    const CNameTable* shortNames;  // sysnames.kesl
    const CNameTable* longNames;   // disnames.kesl
};

// dir ends in '/'; model is the device's model code (the system file's
// deviceCode). Errors and warnings go to the counts of report.h.
void CheckPanelFile(const std::string& dir, const char* file, int model, const SSystemNames& names);
