// XY panel files with key sequences and window drawing on every XY model
// of the card's table. Input: a model byte, a length byte, that many bytes of panel text
// (behind the plain marker; appended to a base file that uses every XY key
// function), then pairs (operation, argument).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/panel/panel_fuzz_rig.h"
#include "panel/panel_config.h"
#include "panel/xy_panel.h"

namespace {

// Loads a fresh XY panel file for each input and, if the load and the panel's Init both succeed,
// plays the remaining bytes as events. These entries are whole key bodies, not just function
// names, because some need quoted values or nested objects. BaseText() deals them out to 80 keys
// and adds the displays; the input's own text is appended after it. The rig, config and panel are
// reused between inputs, while the name table is taken and given back within each one.
const char* const kKeys[] = {
    "bT = \"Take\"", "bT = \"Take Level Preset\" bV = 2", "bT = \"Take Clear\"", "bT = \"Source Preset\" bV = 3",
    "bT = \"Add String\" bV = \"CAM 3\"", "bT = \"Add String/Character\" bV = \"ST\" bL = \"A\"",
    "bT = \"Append String\" bV = \"UDIO 2\"", "bT = \"Delete Last Character\"", "bT = \"Preset Clear\"",
    "bT = \"Destination Mode\"", "bT = \"Prev Source Preset\" bV = 0", "bT = \"Next Source Preset\" bV = 4",
    "bT = \"Dest Scroll Key\" bV = 1 obj DestScroll(1) { sDst = 2 } obj DestScroll(2) { sDst = 99 }",
    "bT = \"Src Scroll Key\" bV = 12", "bT = \"Source\" bV = 3", "bT = \"Level\" bV = 2", "bT = \"Locks\" bV = 2",
    "bT = \"Output Monitor 1\" bV = 2", "bT = \"Src Shift\" bV = 4 bP = 1", "bT = \"Enable\"",
};

std::string BaseText()
{
    std::string s = "#####\nobject KnownSources() { numSources = 10 obj Source(3) { sN = \"CAM 3\" } }\n"
                    "object KnownDestinations() { numDestinations = 12 obj Destination(2) { dN = \"STUDIO 2\" } }\n"
                    "object KnownLevels() { numLevels = 3 }\n"
                    "object KnownSubpanels() { obj Subpanel(1) { defDest = 2 defLvl = 3 } }\n"
                    "object KnownDisplays() {";
    // The moduli differ so that type, destination and level vary separately: display 9 gets type
    // 0, destination 1 and level 1, display 10 gets type 1, destination 2 and level 2.
    for (int d = 1; d <= 10; ++d)
        s += " obj Display(" + std::to_string(d) + ") { disType = " + std::to_string(d % 9) +
             " disDest = " + std::to_string(d % 3 + 1) + " disLvl = " + std::to_string(d % 4) + " }";
    s += " }\nobject KnownMenus() { obj Menu(1) {\n";
    const int n = static_cast<int>(sizeof kKeys / sizeof kKeys[0]);
    // With 20 entries each one lands on four keys; the index starts at 1, so "Take" falls on keys
    // 20, 40, 60 and 80.
    for (int k = 1; k <= 80; ++k)
        s += " obj Button(" + std::to_string(k) + ") { " + kKeys[k % n] + " }\n";
    return s + "} }\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static panel_fuzz::SRig* rig = new panel_fuzz::SRig;
    static CPanelConfig* config = new CPanelConfig;
    static CXyPanel* panel = new CXyPanel;
    static const std::string base = BaseText();
    if (size < 2)
        return 0;
    const SPanelModel* model = panel_fuzz::PickModel(PANEL_CLASS_XY, data[0] & 7);
    size_t textLen = data[1];
    // Keeps the text within the input: with 10 bytes and a length byte of 200, textLen becomes 8
    // and no event pairs remain.
    if (textLen > size - 2)
        textLen = size - 2;
    const std::string text = base + std::string(reinterpret_cast<const char*>(data + 2), textLen);
    rig->Write("xy.kesl", reinterpret_cast<const unsigned char*>(text.data()), text.size());
    CNameTable* table = rig->nt.AllocateNameTable();
    // The order matters: whether the file used its own name table is asked only after a successful
    // load, and Init needs that answer to choose between this table and the system's short names.
    if (config->LoadPanelConfig(rig->dir.c_str(), "xy.kesl", table) &&
        panel->Init(7, model, &rig->parent, config,
                    config->WasNameTableUsed() ? table : rig->nt.GetSystemShortNameTable())) {
        panel->SetBreakaway((data[0] & 8) != 0);
        panel->OnBringOnline();
        for (size_t i = 2 + textLen; i + 1 < size; i += 2) {
            const uint8_t op = data[i];
            const uint8_t arg = data[i + 1];
            switch (op & 7) {
            case 0:
            case 1:
            case 2:
                panel->OnButtonEvent(arg % 82, (op & 8) == 0);
                break;
            case 3:
                panel->UpdatePanel();
                for (int k = 0; k < 80; ++k) {
                    panel->GetButtonText(k);
                    panel->GetButtonTallyColour(panel->RemapButtonTally(k));
                }
                panel->RequiresBuzzer();
                break;
            case 4:
                CPlatformServices::AdvanceTestClock(arg * 40u);
                break;
            case 5:
                // Sources are not scaled here, so 0 to 15 fall both within and beyond the base
                // file's 10 sources.
                rig->rt.SetXPT(arg & 63, (op >> 3) < 16 ? (op >> 3) : SRCDEST_IDLE,
                               static_cast<TLevel>(1u << (arg >> 6)), nullptr);
                break;
            case 6:
                panel->ProcessJoystick(arg);
                break;
            default:
                rig->router.SetOutputMonitorDest(arg & 1, arg >> 2);
                break;
            }
        }
        panel->UpdatePanel();
    }
    // Stands outside the if, so the table goes back to the pool even when the load or Init fails.
    rig->nt.ReleaseNameTable(table);
    return 0;
}
