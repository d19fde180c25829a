// raw: nothing of its own; sends what it is told (every role's send and
// frame) and reports what comes back.
#include "sim/vebussim/roles.h"

namespace {

class CRawRole : public CRole {
public:
    void OnFrame(const SFrame&, double) override {}
    bool Command(SArgs&) override { return false; }
    void Help() const override {}
};

}  // namespace

CRole* MakeRawRole(CBus&, const std::vector<std::string>& args, const SRoleOptions&, std::string* pError)
{
    if (args.size() != 1) {
        *pError = "raw takes no addresses";
        return nullptr;
    }
    return new CRawRole;
}
