// Key, joystick, refresh and clock sequences on LCD panels brought online
// from a fixed file that uses every key function. Input: a model byte, then
// pairs (operation, argument).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/panel/panel_fuzz_rig.h"
#include "panel/lcd_panel.h"
#include "panel/panel_config.h"
#include "panel/panel_types.h"

namespace {

// Drives one LCD panel with key, joystick, refresh, clock, route, lock and monitor events decoded
// from the input. PanelText() spreads these function names over three menus of 48 keys; the first
// call writes that text to the rig's folder, loads it, and keeps the config and name table for all
// later inputs. Each non-empty input then initialises the panel again, brings it online and plays
// its byte pairs. The rig is built only once, so routes, locks and the clock carry over from one
// input to the next.
const char* const kFunctions[] = {
    "Panel Lock", "Last Menu", "Secondary Menu", "Source", "Destination", "Level", "Locks", "Primary Menu",
    "System Salvo", "Enable", "Source Preset", "Append String", "Delete Last Character", "Destination Mode",
    "Take", "Take Level Preset", "Previous Destination", "Source Preset Display", "Output Monitor 1",
    "Dest Src Display", "Dest Src Take Clr", "Src Scroll Key", "Next Destination", "Prev Source Preset",
    "Next Source Preset", "Dst Scroll Up", "Dst Scroll Down", "Src Scroll Up", "Src Scroll Down", "Src Shift",
    "Dst Shift", "Current Source Display", "Current Destination Display", "Current Dst Src Display", "Take Clear",
    "Add String/Character", "Add String", "Preset Clear", "Output Monitor 2", "Dest Src Take", "Dest Scroll Key",
};

std::string PanelText()
{
    const int nf = static_cast<int>(sizeof kFunctions / sizeof kFunctions[0]);
    // Several numbers exceed the declared counts, such as default level 7 with 4 levels and
    // joystick destination 64 with 30 destinations, so the panel also meets targets outside its
    // own lists.
    std::string s = "#####\nobject KnownSources() { numSources = 40 obj Source(3) { sN = \"CAM 3\" sLevels = VA } }\n"
                    "object KnownDestinations() { numDestinations = 30 obj Destination(2) { dN = \"STUDIO 2 A\" } }\n"
                    "object KnownLevels() { numLevels = 4 }\n"
                    "object KnownSubpanels() { obj Subpanel(1) { defDest = 30 defLvl = 7 } obj Subpanel(2) { defLvl = 1 } }\n"
                    "object JoyStick() { obj jsMapping(1) { jsMode = 1 jsSrc = 3 jsDest = 2 jsLevel = 3 }\n"
                    " obj jsMapping(2) { jsMode = 1 jsSrc = 4 jsDest = 2 jsLevel = 3 }\n"
                    " obj jsMapping(3) { jsMode = 2 jsSrc = 5 jsDest = 64 jsLevel = 15 } }\n"
                    "object KnownMenus() {\n";
    for (int m = 1; m <= 3; ++m) {
        s += "obj Menu(" + std::to_string(m) + ") {\n";
        for (int k = 1; k <= 48; ++k) {
            // There are 41 names and 7 shares no factor with 41, so the first 41 keys of each menu
            // already cover them all; key 1 of menu 1 gets index 10, "Source Preset". A name count
            // divisible by 7 would leave gaps.
            const int f = (k * 7 + m * 3) % nf;
            s += "obj Button(" + std::to_string(k) + ") { bT = \"" + kFunctions[f] + "\" bV = " +
                 std::to_string((k * 5 + m) % 70) + " bP = " + std::to_string(k % 3) + " sPI = " +
                 std::to_string(k % 4) + (k % 5 == 0 ? " bL = \"LEG\"" : "") + " }\n";
        }
        s += "}\n";
    }
    return s + "}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static panel_fuzz::SRig* rig = new panel_fuzz::SRig;
    static CPanelConfig* config = nullptr;
    static CNameTable* table = nullptr;
    static CLcdPanel* panel = new CLcdPanel;
    if (config == nullptr) {
        const std::string text = PanelText();
        rig->Write("keys.kesl", reinterpret_cast<const unsigned char*>(text.data()), text.size());
        config = new CPanelConfig;
        table = rig->nt.AllocateNameTable();
        if (!config->LoadPanelConfig(rig->dir.c_str(), "keys.kesl", table))
            abort();
    }
    if (size < 1)
        return 0;
    if (!panel->Init(9, panel_fuzz::PickModel(PANEL_CLASS_LCD, data[0] & 3), &rig->parent, config, table))
        abort();
    panel->SetBreakaway((data[0] & 4) != 0);
    panel->OnBringOnline();
    for (size_t i = 1; i + 1 < size; i += 2) {
        const uint8_t op = data[i];
        const uint8_t arg = data[i + 1];
        switch (op & 7) {
        case 0:
        case 1:
            // The file defines keys 1 to 48, so 0 and 49 to 81 reach the panel as numbers without
            // a key.
            panel->OnButtonEvent(arg % 82, (op & 8) == 0);
            break;
        case 2:
            panel->ProcessJoystick(arg);
            break;
        case 3:
            panel->UpdatePanel();
            for (int k = 0; k < 80; ++k) {
                panel->GetButtonText(k);
                panel->GetButtonGrfx(k);
                panel->GetButtonTallyColour(k);
            }
            panel->RequiresBuzzer();
            break;
        case 4:
            CPlatformServices::AdvanceTestClock(arg * 10u);
            break;
        case 5:
            // Operation 0x2D with argument 0x83 routes source 20 to destination 3 on level bit
            // 0x0004; an operation byte of 0x80 or more sets the idle source instead.
            rig->rt.SetXPT(arg & 63, (op >> 3) < 16 ? (op >> 3) * 4 : SRCDEST_IDLE, static_cast<TLevel>(1u << (arg >> 6)),
                           nullptr);
            break;
        case 6:
            rig->rt.SetLock(arg & 63, (arg & 64) ? LOCK_ENABLED : LOCK_DISABLED, nullptr);
            break;
        default:
            rig->router.SetOutputMonitorDest(arg & 1, arg >> 1);
            break;
        }
    }
    // Draws once more, so that events after the last refresh operation also pass through the
    // drawing code.
    panel->UpdatePanel();
    return 0;
}
