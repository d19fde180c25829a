// A protocol manager with scripted test protocols over a store file in a
// temporary card root. Protocol threads are never destroyed, so a rig is
// made once per test process and deliberately never freed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/common/routing/test_protocol.h"
#include "tests/support/harness.h"

namespace routing_test {

// Objects whose threads outlive the test stay reachable from here, so they
// are neither freed under a parked thread nor reported as leaks.
template <class T>
T* Keep(T* p)
{
    static std::vector<void*>* kept = new std::vector<void*>;  // never destroyed
    kept->push_back(p);
    return p;
}

const int kWaitMs = 5000;   // bound for events that must happen
const int kQuietMs = 150;   // window for events that must not

// Opens a store file under a fresh card root for the life of the process.
inline std::string OpenStore(sc_test::CardRoot* root)
{
    CardRootSet(root->Path().c_str());
    char path[CARD_PATH_MAX];
    CardPath(CARD_NV_STORE, path, sizeof path);
    platform_sramOpen(path);
    return path;
}

struct Rig {
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    std::vector<CTestProtocol*> prots;

    // Pool of protocols named P0, P1, ... of the given kinds.
    explicit Rig(const std::vector<eProtocols>& kinds)
    {
        for (size_t i = 0; i < kinds.size(); ++i) {
            names.push_back("P" + std::to_string(i));
        }
        for (size_t i = 0; i < kinds.size(); ++i) {
            CTestProtocol* p = Keep(new CTestProtocol(kinds[i], names[i].c_str()));
            prots.push_back(p);
            pm.RegisterTestProtocol(p);
        }
        devices.Init();
        pm.Init(&config, &devices, nullptr);
    }

    // One configuration of every pooled protocol, in pool order; options
    // are applied after Init (which resets the level shift).
    void Build(eSystemMode mode)
    {
        pm.SetRouteTableMode(mode);
        for (size_t i = 0; i < prots.size(); ++i) {
            CProtocol* p = pm.AllocateProtocol(prots[i]->GetProtocolType());
            p->Init(&pm);
            pm.AddProtocol(p, reinterpret_cast<void*>(i + 1));
        }
        for (CTestProtocol* p : prots)
            p->SetLevelShift(shift[p]);
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }

    void SetShift(CTestProtocol* p, int s) { shift[p] = s; }

    // Waits until every protocol's update thread has handled n events of a kind.
    bool AllSaw(const std::string& what, size_t n)
    {
        for (CTestProtocol* p : prots)
            if (!p->WaitCount(what, n, kWaitMs))
                return false;
        return true;
    }

private:
    std::vector<std::string> names;
    std::map<CTestProtocol*, int> shift;
};

}  // namespace routing_test
