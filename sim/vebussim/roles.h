// The roles vebussim plays, each in a file of its own: raw bytes, a bus
// master polling the card, KRT routers and hosted panels.
#pragma once

#include <string>
#include <vector>

#include "sim/vebussim/bus.h"

struct SRoleOptions {
    double periodMs = 50.0;  // the master's poll period
};

// A role from its command-line words (the role's name first), or null with
// *pError set when they do not make one.
CRole* MakeRawRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions& o, std::string* pError);
CRole* MakeMasterRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions& o, std::string* pError);
CRole* MakeKrtRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions& o, std::string* pError);
CRole* MakePanelRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions& o, std::string* pError);
