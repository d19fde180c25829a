/*
 * Loads one panel file through the card's own CPanelConfig and prints what came out of it, from
 * the keys of its menus to its buddies. The model code is looked up first, because the panel class
 * decides which name table applies and whether windows and scroll lists are shown. The load runs
 * inside CardOutput, and the text caught there goes to ReadResult. A failed load ends the check at
 * once; after a good one, the refusals and notes the load gathered are counted last, as errors and
 * warnings.
 */
#include "tools/keslcheck/panel_check.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "panel/panel_config.h"
#include "panel/panel_model_table.h"
#include "panel/xy_panel.h"
#include "tools/keslcheck/report.h"

namespace {

// Stops at the first NUL or after n bytes, whichever comes first, so a field filled to its last
// byte without a terminator is not read past its end.
std::string Field(const char* p, size_t n)
{
    return std::string(p, strnlen(p, n));
}

const char* ClassName(ePanelClass c)
{
    return c == PANEL_CLASS_LCD ? "LCD" : c == PANEL_CLASS_XY ? "XY" : "not hosted";
}

// The key count comes from the panel model; the second bound keeps k below BUTTON_BOARD_KEYS
// whatever the model says.
void PrintKeys(const CPanelConfig& cfg, int menu, int keys)
{
    const new_menu_t* m = cfg.GetMenuSettings(menu);
    for (int k = 0; k < keys && k < BUTTON_BOARD_KEYS; ++k) {
        const menu_button_t& b = m->button[k];
        // Type 0 alone does not hide a key: one that still has a legend is listed.
        if (b.type == 0 && b.name[0] == '\0')
            continue;
        const char* fn = CPanelConfig::FunctionName(b.type);
        printf("    key %d: %s", k + 1, fn != nullptr ? fn : "unassigned");
        // Text wins over the number: value is shown only where data is empty.
        if (b.data[0] != '\0')
            printf(" \"%s\"", Field(b.data, sizeof b.data).c_str());
        else
            printf(" arg %u", b.value);
        // The marker is tested first, or it would be printed as a subpanel number. 0 prints
        // nothing, and the rest count from zero: a stored 1 shows as subpanel 2.
        if (b.subpanel == PANEL_NO_SUBPANEL)
            printf(", no subpanel");
        else if (b.subpanel != 0)
            printf(", subpanel %d", b.subpanel + 1);
        // The property is shown for the first menu only; in the others it is passed over without a
        // word.
        if (menu == 0 && b.property != 0)
            printf(", %s menu", b.property == 1 ? "primary" : b.property == 2 ? "secondary" : "unknown");
        if (b.name[0] != '\0')
            printf(", legend \"%s\"", Field(b.name, sizeof b.name).c_str());
        if (b.character != 0)
            printf(", character '%c'", b.character);
        printf("\n");
    }
}

}  // namespace

void CheckPanelFile(const std::string& dir, const char* file, int model, const SSystemNames& names)
{
    // Both objects are shared by all calls, so what they hold belongs to the latest file loaded
    // and no pointer into them may be kept for an earlier one.
    static std::unique_ptr<CPanelConfig> cfg(new CPanelConfig);
    static CNameTable table;
    // Null for a model the table does not know. The class is then PANEL_CLASS_NONE, so a class of
    // PANEL_CLASS_XY also proves that line can be dereferenced further down.
    const SPanelModel* line = BuiltInPanelModels().Find(model);
    const ePanelClass cls = line != nullptr ? line->Class : PANEL_CLASS_NONE;
    if (cls == PANEL_CLASS_NONE)
        Error("panel file %s: model %d is not a hosted panel; the panel stays offline", file, model);
    bool loaded = false;
    const std::string printed = CardOutput([&] { loaded = cfg->LoadPanelConfig(dir.c_str(), file, &table); });
    if (!loaded) {
        Error("panel file %s cannot be read (missing, not a plain name, or neither plain nor packed): the panel "
              "stays offline",
              file);
        return;
    }
    // An unknown model has no key count, so the whole button board is listed rather than nothing.
    const int keys = line != nullptr ? line->Keys : BUTTON_BOARD_KEYS;
    printf("Panel file %s (%s, model %d %s, %d keys): %d menus\n", file, cfg->WasCompressed() ? "packed" : "plain",
           model, ClassName(cls), keys, cfg->GetNumMenus());
    const std::string what = std::string("panel file ") + file;
    // A stop of the reading is among the refusals below.
    ReadResult(what.c_str(), cfg->HadSyntaxError() && !cfg->ReadingStopped(), nullptr, 0, printed);
    // The file's own names come first; without them an XY panel takes the short names and any
    // other class the long ones. The result is null when the caller could not load that system
    // table, which the test for levels below allows for.
    const CNameTable* used = cfg->WasNameTableUsed() ? &table : cls == PANEL_CLASS_XY ? names.shortNames : names.longNames;
    const char* usedName = cfg->WasNameTableUsed() ? "its own" : cls == PANEL_CLASS_XY ? "sysnames.kesl" : "disnames.kesl";
    if (cfg->WasNameTableUsed())
        printf("  own names: %d sources, %d destinations, %d levels\n", table.GetMaxSource(), table.GetMaxDest(),
               table.GetMaxLevel());
    if (cls != PANEL_CLASS_NONE && (used == nullptr || used->GetMaxLevel() == 0))
        Warning("panel file %s: its names (%s) give it no levels: its keys can route nothing", file, usedName);
    for (int m = 0; m < cfg->GetNumMenus(); ++m) {
        const new_menu_t* menu = cfg->GetMenuSettings(m);
        printf("  menu %d \"%s\" / \"%s\"\n", m + 1, Field(menu->name, sizeof menu->name).c_str(),
               Field(menu->secName, sizeof menu->secName).c_str());
        PrintKeys(*cfg, m, keys);
    }
    for (int s = 0; const subpanel_t* sp = cfg->GetSubpanelSettings(s); ++s)
        printf("  subpanel %d: destination %u, levels %s\n", s + 1, sp->default_dest, LevelLetters(sp->default_level).c_str());
    std::string colours;
    for (int c = 0; c < cfg->GetColourCount(); ++c)
        colours += " " + std::to_string(cfg->GetLCDColours(c));
    printf("  colour codes:%s\n", colours.c_str());
    // Source and destination are stored from zero here: src 0 and dest 4 print as source 1 to
    // destination 5. Mode 0 entries are skipped but still take up a bit number.
    for (int j = 0; const joystick_t* js = cfg->GetJoystickSettings(j); ++j) {
        if (js->mode != 0)
            printf("  joystick bit %d: %s, source %u to destination %u, levels %s\n", j + 1,
                   js->mode == 1 ? "momentary" : js->mode == 2 ? "permanent" : "unknown mode", js->src + 1u,
                   js->dest + 1u, LevelLetters(js->level).c_str());
    }
    if (cls == PANEL_CLASS_XY) {
        // The model decides how a window's two numbers are read: as a destination with a mask of
        // levels, or as a subpanel with a single level number. The warning and both printed forms
        // must follow the same choice.
        const bool own = line->OwnWindowDestinations;
        for (int w = 0; const display_t* d = cfg->GetDisplaySettings(w); ++w) {
            if (!CXyPanel::DisplayUsable(*line, *d)) {
                Warning("panel file %s: window %d: %s %u%s is out of range, the window stays blank", file, w + 1,
                        own ? "destination" : "subpanel", d->display_dest,
                        own ? "" : (" or level number " + std::to_string(d->display_level)).c_str());
                continue;
            }
            if (own)
                printf("  window %d: type %u, destination %u, levels %s\n", w + 1, d->display_type, d->display_dest,
                       LevelLetters(d->display_level).c_str());
            else
                printf("  window %d: type %u, subpanel %u, level number %u\n", w + 1, d->display_type, d->display_dest,
                       d->display_level);
        }
        for (int l = 0; l < PANEL_SCROLL_LISTS; ++l) {
            for (int kind = 0; kind < 2; ++kind) {
                const TSrcDest* e = kind == 0 ? cfg->GetDestScroll()[l] : cfg->GetSrcScroll()[l];
                std::string list;
                // A zero ends the list early: 5, 9, 0, 7 prints only 5 and 9. A full list has no
                // zero and ends at PANEL_SCROLL_ENTRIES.
                for (int i = 0; i < PANEL_SCROLL_ENTRIES && e[i] != 0; ++i)
                    list += " " + std::to_string(e[i]);
                if (!list.empty())
                    printf("  %s scroll list %d:%s\n", kind == 0 ? "destination" : "source", l + 1, list.c_str());
            }
        }
    }
    buddypanel_config_t& buddies = cfg->GetBuddyConfig();
    if (buddies.count > 0) {
        std::string list;
        for (int i = 0; i < buddies.count; ++i)
            list += " " + std::to_string(buddies.vebusAddress[i]);
        printf("  buddies:%s\n", list.c_str());
    }
    printf("  breakaway display %s\n", cfg->GetBreakaway() ? "on" : "off");
    // The text may be null for an entry that is counted, so each entry still adds one error, under
    // a general wording.
    for (int i = 0; i < cfg->GetRefusalCount(); ++i) {
        const char* why = cfg->GetRefusal(i);
        Error("panel file %s: %s", file, why != nullptr ? why : "more values refused");
    }
    for (int i = 0; i < cfg->GetNoteCount(); ++i) {
        const char* what = cfg->GetNote(i);
        Warning("panel file %s: %s", file, what != nullptr ? what : "more values ignored or changed");
    }
}
