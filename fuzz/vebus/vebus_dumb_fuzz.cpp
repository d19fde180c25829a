// Reply bodies into the hosted-panel master with an LCD panel at 5 and an XY
// panel at 6 online. Input: replies, each a length byte and its body; before
// each an on-poll goes out (or an off-poll, or a refresh, by the first body
// byte's low bits), and whatever the scripted panels answer is handled too.
// Besides not crashing: every frame sent decodes again, and once the table
// is cleared no panel or name table stays lent.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/system/config_provider.h"
#include "common/system/dumb_panel_manager.h"
#include "common/vebus/vebus_dumb_protocol.h"
#include "fuzz/vebus/protocol_fuzz_rig.h"
#include "tests/common/vebus/panel_link.h"

namespace {

using vebus_fuzz::Check;

const char* const kFile = "#####\n"
                          "object KnownMenus() { obj Menu(1) {\n"
                          " obj Button(1) { bT = \"Destination\" bV = 1 }\n"
                          " obj Button(2) { bT = \"Source\" bV = 2 }\n"
                          " obj Button(3) { bT = \"Level\" bV = 1 }\n"
                          " obj Button(4) { bT = \"Take\" } } }\n"
                          "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n";

// Frames go through the frame layer's builders and decoder, then to the
// scripted panels.
class CCheckedPanels : public vebus_test::CPanelLink {
public:
    bool SendShort(BYTE type, BYTE addr, int window) override
    {
        return check.SendShort(type, addr, window) && CPanelLink::SendShort(type, addr, window);
    }
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int window) override
    {
        return check.SendData(type, addr, data, length, window) && CPanelLink::SendData(type, addr, data, length, window);
    }
    vebus_fuzz::CCheckingLink check;
};

struct SHosted {
    CVebusDumbProtocol p;
    CDumbPanelManager dpm;
    CConfigProvider cp;
    CCheckedPanels link;
    std::string dir;
    SHosted()
    {
        vebus_fuzz::Manager();
        CPlatformServices::SetVebusAddress(0x01);
        char tmpl[] = "/tmp/dumbfuzzXXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? std::string(tmpl) + "/" : "/tmp/";
        FILE* f = fopen((dir + "p.kesl").c_str(), "wb");
        Check(f != nullptr);
        fputs(kFile, f);
        fclose(f);
        p.InitResources();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SHosted* s = new SHosted();
    CProtocolManager& pm = vebus_fuzz::Manager().pm;
    s->cp.Init();
    s->cp.SetWorkingDirectory(s->dir.c_str());
    s->dpm.Init(&s->cp);
    s->p.Init(nullptr, &pm, &s->dpm);
    s->p.SetLink(&s->link);
    s->link.Take();
    Check(s->p.AddDevice(s->cp.AddDeviceConfig(5, DEVTYPE_PANEL, 24, "p.kesl", ""), 5));
    Check(s->p.AddDevice(s->cp.AddDeviceConfig(6, DEVTYPE_PANEL, 30, "p.kesl", ""), 6));
    s->link.Panel(5);
    s->link.Panel(6);
    for (int i = 0; i < 2; ++i) {
        s->p.SendOffPoll();
        while (s->p.ProcessDataTimeout(0)) {
        }
    }
    Check(s->p.OnlineCount() == 2);
    for (size_t i = 0; i < size;) {
        const size_t n = data[i++];
        if (n > size - i)
            break;
        switch (n > 0 ? data[i] & 3 : 1) {
        case 0:
            s->p.SendOffPoll();
            break;
        case 2:
            s->p.CheckForUpdates();
            break;
        default:
            s->p.SendOnPoll();
            break;
        }
        s->p.HandleReply(data + i, static_cast<int>(n));
        while (s->p.ProcessDataTimeout(0)) {
        }
        if (s->p.TakeRefreshRequest())
            s->p.CheckForUpdates();
        i += n;
    }
    s->p.ClearDevices();
    Check(s->dpm.InUse() == 0 && vebus_fuzz::Manager().names.InUse() == 0);
    s->link.Take();
    return 0;
}
