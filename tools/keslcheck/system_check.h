// keslcheck's reading of the system file's ports and devices: what the
// configuration manager makes of each, and what it skips, cuts or leaves
// unattached without a word.
#pragma once

#include "config/sc_config.h"

void CheckPorts(const CScConfig& cfg);
void CheckDevices(const CScConfig& cfg);
