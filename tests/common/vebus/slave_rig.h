// A protocol manager with its built-in pool, one protocol of a Vebus kind
// taken from it on a fake link, and the card at a given Vebus address in
// control. Protocol threads live for the whole process: a rig is never freed.
#pragma once

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/system/nametable_manager.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/common/vebus/fake_link.h"
#include "tests/support/harness.h"

namespace vebus_test {

struct SRig {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    CFakeLink link;

    explicit SRig(int address)
    {
        CardRootSet(root.Path().c_str());
        char path[600];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        CPlatformServices::SetVebusAddress(address);
        CPlatformServices::SetCardMaster(true);
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, &names);
    }

    template <class T>
    T* Take(eProtocols kind, eSystemMode mode)
    {
        pm.SetRouteTableMode(mode);
        T* p = static_cast<T*>(pm.AllocateProtocol(kind));
        p->Init(nullptr, &pm);
        p->SetLink(&link);
        return p;
    }

    void Start(CProtocol* p)
    {
        pm.AddProtocol(p, &link);
        pm.Start();
    }
};

}  // namespace vebus_test
