// Panel files, plain, compressed or raw, through the loader, then brought
// online on an LCD panel and drawn. The first byte chooses the form: 0 the
// rest is text behind the plain marker, 1 the rest packed as the card packs
// it, 2 the rest as the file's raw bytes, 3 the same under a name with a
// 12-byte header.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "fuzz/panel/panel_fuzz_rig.h"
#include "lib/util/cfg_codec.h"
#include "panel/lcd_panel.h"
#include "panel/panel_config.h"
#include "tests/lib/util/codec_fixtures.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static panel_fuzz::SRig* rig = new panel_fuzz::SRig;
    static CPanelConfig* config = new CPanelConfig;
    static SCfgCodecWork* work = new SCfgCodecWork;
    static CLcdPanel* panel = new CLcdPanel;
    if (size == 0 || size > 65536)
        return 0;
    const int form = data[0] & 3;
    const unsigned char* body = data + 1;
    const size_t n = size - 1;
    const char* name = form == 3 ? "panel.BIN" : "panel.kesl";
    std::vector<unsigned char> bytes;
    if (form == 0) {
        bytes.assign(CFG_PLAIN_MARKER, CFG_PLAIN_MARKER + CFG_PLAIN_MARKER_LEN);
        bytes.insert(bytes.end(), body, body + n);
    } else if (form == 1) {
        std::vector<unsigned char> text(1, '#');
        text.insert(text.end(), body, body + n);
        cfg_test::EStringBuf sink;
        CfgEncode(CFG_CODEC_BOTH, text.data(), text.size(), &sink, work);
        bytes.assign(sink.data.begin(), sink.data.end());
    } else {
        bytes.assign(body, body + n);
    }
    rig->Write(name, bytes.data(), bytes.size());
    CNameTable* table = rig->nt.AllocateNameTable();
    if (config->LoadPanelConfig(rig->dir.c_str(), name, table)) {
        CNameTable* use = config->WasNameTableUsed() ? table : rig->nt.GetSystemLongNameTable();
        if (panel->Init(5, BuiltInPanelModels().Find(PANEL_MODEL_26), &rig->parent, config, use)) {
            panel->OnBringOnline();
            for (int k = 1; k <= 48; ++k)
                panel->OnButtonEvent(k, true);
            panel->ProcessJoystick(0x5A);
            panel->UpdatePanel();
            for (int k = 0; k < 80; ++k) {
                panel->GetButtonText(k);
                panel->GetButtonTallyColour(k);
            }
        }
    }
    rig->nt.ReleaseNameTable(table);
    return 0;
}
