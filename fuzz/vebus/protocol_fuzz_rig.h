// What the Vebus protocol fuzz targets share: a protocol manager (the route
// table, controller mode) built once, and a link that checks every frame a
// protocol sends by decoding it again with the frame layer.
#pragma once

#include <stdlib.h>

#include "common/routing/device_manager.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/system/nametable_manager.h"
#include "config/sc_config.h"
#include "common/vebus/vebus_link.h"

namespace vebus_fuzz {

// Unlike assert, this still aborts in a build with NDEBUG.
inline void Check(bool ok)
{
    if (!ok)
        abort();
}

struct SManager {
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    // pm.Init is handed pointers to the other members, so devices and names are initialised before
    // it.
    SManager()
    {
        CPlatformServices::SetVebusAddress(0x12);
        CPlatformServices::SetCardMaster(true);
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, &names);
        pm.SetRouteTableMode(RT_MODE_SC);
    }
};

// The first call builds the manager and sets the Vebus address to 0x12. A target that wants
// another address must set it after that call, or the constructor overwrites it.
inline SManager& Manager()
{
    static SManager* s = new SManager();  // protocol threads outlive every input
    return *s;
}

class CCheckingLink : public IVebusLink {
public:
    // Runs on across inputs, so a caller compares its value before and after a step.
    unsigned sent = 0;
    void ResetReceive() override {}
    bool SendShort(BYTE type, BYTE addr, int) override
    {
        BYTE f[VEBUS_STX1_LEN];
        return Decodes(f, CVebusUart::FillMessage_STX1(f, sizeof f, type, addr), 2);
    }
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int) override
    {
        BYTE f[VEBUS_STX2_LEN];
        return Decodes(f, CVebusUart::FillMessage_STX2(f, sizeof f, type, addr, function, level, dest, srce), 6);
    }
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int) override
    {
        // Must come before the cast to BYTE below, which would turn a length of 256 into 0.
        Check(length >= 0 && length <= VB_MAX_DATA);
        BYTE f[VEBUS_STX4_MAX_LEN];
        // The decoded body holds type and address besides the data: 10 data bytes give 12.
        return Decodes(f, CVebusUart::FillMessage_STX4(f, sizeof f, type, addr, data, static_cast<BYTE>(length)),
                       length + 2);
    }
    const BYTE* Receive(int, int& length) override
    {
        length = 0;
        return nullptr;
    }

private:
    // Each frame gets a new decoder, so no earlier bytes can help complete it. A mismatch aborts,
    // so the result is always true.
    bool Decodes(const BYTE* f, int n, int bodyLength)
    {
        Check(n > 0);
        CVebusUart u;
        u.Init(nullptr, true);
        Check(u.DecodeInput(f, n));
        int length = 0;
        Check(u.GetMessageIn(length) != nullptr && length == bodyLength);
        ++sent;
        return true;
    }
};

}  // namespace vebus_fuzz
