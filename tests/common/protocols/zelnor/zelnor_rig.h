// Zelnor ports under test: a protocol manager whose pool is a few real
// Zelnor advanced protocols, each on an in-memory stream port that the test
// plays the peer of. Protocol threads are never destroyed, so a rig is made
// once per test process and deliberately never freed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/routing/device_manager.h"
#include "common/system/nametable_manager.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"

namespace zelnor_test {

const int kWaitMs = 5000;  // bound for events that must happen
const int kQuietMs = 150;  // window for events that must not

struct ZRig {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    std::vector<CZelnorAdvancedProtocol*> prots;
    std::vector<sc_test::MemoryPort*> ports;
    const bool peered;

    // makePort: port i of a kind of the test's own (default: a MemoryPort
    // of type). peered: each port is its protocol's peer connection, as the
    // configuration manager makes a TCP or serial port.
    explicit ZRig(int count, ePortInterfaceType type = PORT_TYPE_TCP_SERVER,
                  const std::function<sc_test::MemoryPort*(int)>& makePort = nullptr, bool peered = false)
        : peered(peered)
    {
        CardRootSet(root.Path().c_str());
        char path[CARD_PATH_MAX];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        for (int i = 0; i < count; ++i) {
            prots.push_back(new CZelnorAdvancedProtocol);
            ports.push_back(makePort ? makePort(i) : new sc_test::MemoryPort(type, i));
            pm.RegisterTestProtocol(prots.back());
        }
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, &names);
    }

    // One configuration of every port in pool order. `options` sets port i's
    // options after its Init, as the configuration manager does. Waits for
    // each port's start-up ".P" and clears what was sent.
    void Build(eSystemMode mode, const std::function<void(int, CZelnorAdvancedProtocol*)>& options = nullptr)
    {
        pm.SetRouteTableMode(mode);
        for (size_t i = 0; i < prots.size(); ++i) {
            CProtocol* p = pm.AllocateProtocol(PROTOCOL_ZELNOR);
            CZelnorAdvancedProtocol* z = static_cast<CZelnorAdvancedProtocol*>(p);
            z->Init(ports[i], &pm);
            if (options)
                options(static_cast<int>(i), z);
            if (peered)
                pm.AddProtocolOnPort(p, ports[i]);
            else
                pm.AddProtocol(p, ports[i]);
        }
        pm.SetUseLocalLockSupport(true);
        pm.Start();
        for (sc_test::MemoryPort* port : ports)
            port->WaitSent(".P\r", kWaitMs);
        for (sc_test::MemoryPort* port : ports)
            port->TakeSent();
    }

    void Teardown()
    {
        pm.Shutdown();
        devices.Reset();
    }

    // Feeds one line on port i and waits until the protocol has read it.
    void Feed(int i, const std::string& line)
    {
        ports[i]->Feed(line);
        ports[i]->WaitDrained(kWaitMs);
    }

    // Feeds a line and returns what port i answered once `expect` arrived
    // (or after the bound).
    std::string Ask(int i, const std::string& line, const std::string& expect)
    {
        ports[i]->TakeSent();
        ports[i]->Feed(line);
        ports[i]->WaitSent(expect, kWaitMs);
        return ports[i]->TakeSent();
    }

    // Nothing (more) sent on port i within the quiet window; the window
    // starts after the port has read all its input.
    bool Quiet(int i)
    {
        ports[i]->WaitDrained(kWaitMs);
        return !sc_test::Eventually([&] { return !ports[i]->Sent().empty(); }, kQuietMs);
    }

    // Everything port i sent once it has read its input and then stayed
    // quiet for the window.
    std::string SettledSent(int i)
    {
        ports[i]->WaitDrained(kWaitMs);
        size_t seen = ports[i]->Sent().size();
        while (sc_test::Eventually([&] { return ports[i]->Sent().size() != seen; }, kQuietMs))
            seen = ports[i]->Sent().size();
        return ports[i]->Sent();
    }

    TSrcDest Routed(TSrcDest dest, int level) { return pm.GetXPT(dest, level); }
};

}  // namespace zelnor_test
