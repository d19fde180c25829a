/*
 * Draws the legend and colour of each LCD key and handles the preset and take keys, leaving other
 * functions to CPanel. At a refresh UpdatePanel passes each key to UpdateButton, which resolves
 * its definition and page offset into an SDraw and calls the drawing method that DrawFunction
 * looks up. A press goes through ProcessButton, which changes the subpanel's PresetSource or Dest
 * or sets a route; the drawings read that same state at the next refresh. Both paths do nothing
 * until Init has set ValidPanel.
 */
#include "panel/lcd_panel.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "common/routing/router.h"
#include "platform_linux/platform_services.h"

namespace {

// Keeps the characters for which keep() holds, at most 10 of them.
void Filter(char* s, int (*keep)(int))
{
    // Ten characters and the terminator fit here. The result is no longer than the input, so
    // copying it back over s cannot overrun it.
    char out[11];
    int n = 0;
    // The cast to unsigned char matters because isalnum is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (const char* p = s; *p != '\0' && n < 10; ++p)
        if (keep(static_cast<unsigned char>(*p)))
            out[n++] = *p;
    out[n] = '\0';
    strcpy(s, out);
}

int NotSpace(int c)
{
    return c != ' ';
}

}  // namespace

CLcdPanel::CLcdPanel() : Colours{}
{
    PanelClass = PANEL_CLASS_LCD;
}

// Shortens in stages and stops as soon as five characters are enough: first spaces go, then
// everything but letters and digits, then the middle. "CAM 12" becomes "CAM12", and "STUDIO 12"
// becomes "STUDIO12" and then "STU12". A null name gives five spaces.
void CLcdPanel::ShortenName(const char* name, char* out)
{
    char s[64];
    snprintf(s, sizeof s, "%s", name != nullptr ? name : "");
    if (strlen(s) > 5) {
        Filter(s, NotSpace);
        if (strlen(s) > 5)
            Filter(s, isalnum);
        if (strlen(s) > 5) {
            const size_t n = strlen(s);
            // The order of these two writes matters when six characters are left: "ABCDEF" must
            // become "ABCEF", and writing s[4] first would destroy the E that s[3] needs. As
            // Filter keeps ten characters at most, the ending of a longer name is taken from those
            // ten.
            s[3] = s[n - 2];
            s[4] = s[n - 1];
            s[5] = '\0';
        }
    }
    snprintf(out, 6, "%-5.5s", s);
}

bool CLcdPanel::Init(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
                     CNameTable* pNametable)
{
    if (!BeginInit(panelId, pModel, pParent, pConfig, pNametable))
        return false;
    ValidPanel = true;
    return LoadPanelSettings(pConfig);
}

bool CLcdPanel::LoadPanelSettings(CPanelConfig* pPanelConfig)
{
    // The common settings load first and their result is what is returned; without a configuration
    // the colours stay as they are.
    const bool ok = CPanel::LoadPanelSettings(pPanelConfig);
    if (pPanelConfig == nullptr)
        return ok;
    // The numbers passed to c are positions in the configuration's colour list, not in tColours,
    // and some positions are skipped. Check both orders before adding a colour.
    auto c = [pPanelConfig](int idx) { return static_cast<unsigned char>(pPanelConfig->GetLCDColours(idx)); };
    Colours.source_off = c(0);
    Colours.source_on = c(1);
    Colours.preset_off = c(2);
    Colours.preset_on = c(3);
    Colours.dest_off = c(4);
    Colours.dest_on = c(5);
    Colours.lock_off = c(6);
    Colours.lock_on = c(7);
    Colours.display_colour = c(8);
    Colours.take_colour = c(10);
    Colours.level_take_colour = c(12);
    Colours.spare2_colour = Colours.spare3_colour = Colours.spare4_colour = 0;
    Colours.salvo_off = c(13);
    Colours.salvo_on = c(14);
    Colours.other_off = c(15);
    Colours.other_on = c(16);
    Colours.level_off = c(17);
    Colours.level_on = c(18);
    Colours.level_on_n[0] = c(18);
    // The per-level colours sit at every second position: i = 1 reads 20 and i = 11 reads 40.
    for (int i = 1; i < 12; ++i)
        Colours.level_on_n[i] = c(18 + 2 * i);
    return ok;
}

void CLcdPanel::OnBringOnline()
{
    if (!ValidPanel)
        return;
    CPanel::OnBringOnline();
    for (int k = 0; k < PanelKeys; ++k) {
        // The key's content is worked out before ForceUpdate is called on it.
        UpdateButton(k);
        Button[k].ForceUpdate();
    }
}

// Reports that a salvo key's tally time has run out, so that a refresh can put the light out.
// DrawSalvo then sets TallySalvoButton to -1, which makes this false again.
bool CLcdPanel::TimedChangeDue() const
{
    return ValidPanel && TallySalvoButton >= 0 &&
           CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), TallySalvoTime) >= SALVO_TALLY_MS;
}

void CLcdPanel::UpdatePanel()
{
    if (!ValidPanel)
        return;
    // The request is moved into UpdateButtons, which holds for this whole refresh, and cleared
    // before any key is drawn. A request raised during the refresh therefore survives for the next
    // one.
    UpdateButtons = RedrawRequired;
    RedrawRequired = false;
    // A buddy's change of subpanel 0 shows here at this refresh.
    FollowBuddy(0);
    for (int k = 0; k < PanelKeys; ++k)
        UpdateButton(k);
}

const char* CLcdPanel::Name(eNameTableType type, int idx) const
{
    // Callers print the result with %s or read its first character, so a missing table or name
    // becomes an empty string instead of null.
    const char* n = NameTable != nullptr ? NameTable->GetName(type, idx) : nullptr;
    return n != nullptr ? n : "";
}

// Tells how far a source feeds the subpanel's destination: 0 on no level, 1 on all that count, 2
// on some. With levels 0 to 2 routed from 4, 4 and 7, both source 4 and source 7 give 2.
int CLcdPanel::GetColourBreakaway(unsigned short src, int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return 0;
    const tSubPanel& s = SubPanel[subpanel];
    if (s.Levels == 0 || s.Dest >= NumDests())
        return 0;
    int considered = 0, routed = 0;
    for (int l = 0; l < 16; ++l) {
        // A level counts when it is selected, the destination exists on it and its present source
        // is valid there. Others are left out, so they cannot turn a full match into a partial
        // one.
        if (!HasLevel(s.Levels, l) || !NameTable->DestValidOnLevel(s.Dest, l))
            continue;
        const TSrcDest now = GetRoute(s.Dest, l);
        if (!NameTable->SrceValidOnLevel(now, l))
            continue;
        ++considered;
        if (now == src)
            ++routed;
    }
    if (routed == 0)
        return 0;
    return routed == considered ? 1 : 2;
}

void CLcdPanel::ShowDestSource(CButton& k, int dest, int subpanel)
{
    // The text is laid out in fixed places: ten characters of source, five of destination and the
    // terminator fill the 16 bytes. Source "CAM 1" on destination "STUDIO 12" gives "CAM 1
    // STU12".
    char text[16];
    const TSrcDest src = IsDest(dest) ? FindSource(static_cast<unsigned short>(dest), subpanel) : SRCDEST_NONE;
    if (src == SRCDEST_NONE)
        snprintf(text, 11, "%s", " SRC  --- ");
    else
        snprintf(text, 11, "%-10.10s", Name(NAME_SOURCE, src));
    char third[6];
    if (dest < 0 || dest >= NumDests())
        snprintf(third, sizeof third, "%s", " DST ");
    else
        ShortenName(Name(NAME_DESTINATION, dest), third);
    // This writes over the terminator at position 10. The first part must be exactly ten
    // characters long, which its padding ensures, or the text would end early.
    snprintf(text + 10, 6, "%s", third);
    k.StoreText(text);
}

// A menu key's text: its legend, else the menu's name, else its number.
void CLcdPanel::ShowMenuName(CButton& k, const char* legend, const char* name, int menu)
{
    // Legends and names go in as arguments to %s, not as the format, so a percent sign in one is
    // printed as it is. Menu numbers count from 0 inside and from 1 on the key.
    if (legend != nullptr)
        k.SetText("%s", legend);
    else if (name[0] != '\0')
        k.SetText("%s", name);
    else
        k.SetText("Menu  %d", menu + 1);
}

// A name with the legend after its first five characters, or alone.
void CLcdPanel::ShowNameAndLegend(CButton& k, const char* name, const char* legend)
{
    // The name is cut to five characters or padded on the left, so the legend starts at the sixth:
    // "VTR" with "ON" gives "  VTRON".
    if (legend != nullptr)
        k.SetText("%5.5s%s", name, legend);
    else
        k.SetText("%s", name);
}

// The key shows its item's name (or its legend while no page offset
// applies); false, blank and colour 0, past the count or its page.
bool CLcdPanel::ShowItem(const SDraw& d, eNameTableType type, int count)
{
    if (d.Item >= count || d.PastPage) {
        d.K.Clear();
        d.K.SetColour(0);
        return false;
    }
    // A custom legend describes the key's own argument, so on a shifted page it would label the
    // wrong item and the table name is used.
    d.K.SetText("%s", d.Legend != nullptr && !d.Shifted ? d.Legend : Name(type, d.Item));
    return true;
}

// Drawings marked "menu change" below happen only in the refresh after one
// (UpdateButtons); the others at every refresh.
const CLcdPanel::SDrawFunction& CLcdPanel::DrawFunction(int function)
{
    // One row per function code, in any order. The last column picks the page offset that
    // UpdateButton applies to the argument. A code without a row is drawn by DrawOther, and a new
    // row's code must lie below KF_CODE_COUNT, since it is used as an index.
    static const SDrawFunction kFunctions[] = {
        {KF_PANEL_LOCK, &CLcdPanel::DrawPanelLock, PAGE_NONE},
        {KF_LAST_MENU, &CLcdPanel::DrawLastMenu, PAGE_NONE},
        {KF_SECONDARY_MENU, &CLcdPanel::DrawMenu, PAGE_NONE},
        {KF_PRIMARY_MENU, &CLcdPanel::DrawMenu, PAGE_NONE},
        {KF_SOURCE, &CLcdPanel::DrawSource, PAGE_SOURCE},
        {KF_SOURCE_PRESET, &CLcdPanel::DrawSourcePreset, PAGE_SOURCE},
        {KF_SRC_PRESET_DISPLAY, &CLcdPanel::DrawSourcePreset, PAGE_SOURCE},
        {KF_DESTINATION, &CLcdPanel::DrawDestination, PAGE_DEST},
        {KF_LEVEL, &CLcdPanel::DrawLevel, PAGE_NONE},
        {KF_LOCKS, &CLcdPanel::DrawLocks, PAGE_NONE},
        {KF_SRC_SCROLL_UP, &CLcdPanel::DrawScroll, PAGE_NONE},
        {KF_DST_SCROLL_UP, &CLcdPanel::DrawScroll, PAGE_NONE},
        {KF_SRC_SCROLL_DOWN, &CLcdPanel::DrawScroll, PAGE_NONE},
        {KF_DST_SCROLL_DOWN, &CLcdPanel::DrawScroll, PAGE_NONE},
        {KF_CUR_SRC_DISPLAY, &CLcdPanel::DrawCurrentSource, PAGE_NONE},
        {KF_CUR_DST_SRC_DISPLAY, &CLcdPanel::DrawCurrentSource, PAGE_NONE},
        {KF_CUR_DST_DISPLAY, &CLcdPanel::DrawCurrentDestination, PAGE_NONE},
        {KF_SYSTEM_SALVO, &CLcdPanel::DrawSalvo, PAGE_NONE},
        {KF_ENABLE, &CLcdPanel::DrawEnable, PAGE_NONE},
        {KF_SRC_SHIFT, &CLcdPanel::DrawShift, PAGE_NONE},
        {KF_DST_SHIFT, &CLcdPanel::DrawShift, PAGE_NONE},
        {KF_TAKE, &CLcdPanel::DrawTake, PAGE_NONE},
        {KF_TAKE_CLEAR, &CLcdPanel::DrawTake, PAGE_NONE},
        {KF_TAKE_LEVEL_PRESET, &CLcdPanel::DrawTakeLevel, PAGE_NONE},
        {KF_PREV_DEST, &CLcdPanel::DrawStep, PAGE_NONE},
        {KF_NEXT_DEST, &CLcdPanel::DrawStep, PAGE_NONE},
        {KF_PREV_SRC_PRESET, &CLcdPanel::DrawStep, PAGE_NONE},
        {KF_NEXT_SRC_PRESET, &CLcdPanel::DrawStep, PAGE_NONE},
        {KF_OUTPUT_MONITOR_1, &CLcdPanel::DrawOutputMonitor, PAGE_DEST},
        {KF_OUTPUT_MONITOR_2, &CLcdPanel::DrawOutputMonitor, PAGE_DEST},
        {KF_DEST_SRC_TAKE, &CLcdPanel::DrawDestSource, PAGE_DEST},
        {KF_DEST_SRC_DISPLAY, &CLcdPanel::DrawDestSource, PAGE_DEST},
        {KF_DEST_SRC_TAKE_CLR, &CLcdPanel::DrawDestSource, PAGE_DEST},
    };
    static const SDrawFunction kOther = {KF_NONE, &CLcdPanel::DrawOther, PAGE_NONE};
    // Every key is drawn at every refresh: a code finds its line at once.
    struct SByCode {
        const SDrawFunction* Line[KF_CODE_COUNT];
        SByCode()
        {
            // Each entry gets the fallback first and the table's rows then replace theirs, so no
            // entry is left null.
            for (const SDrawFunction*& l : Line)
                l = &kOther;
            for (const SDrawFunction& f : kFunctions)
                Line[f.Function] = &f;
        }
    };
    // Built once, at the first call. The entries point into the static tables above, which live as
    // long as the program.
    static const SByCode s_byCode;
    return function >= 0 && function < KF_CODE_COUNT ? *s_byCode.Line[function] : kOther;
}

void CLcdPanel::UpdateButton(int button)
{
    if (button < 0 || button >= PanelKeys)
        return;
    bool pri = false, sec = false;
    const CButtonConfig& cfg = KeyConfig(button, &pri, &sec);
    // A subpanel number out of range is replaced by PANEL_NO_SUBPANEL, which is also used as an
    // index below, so SubPanel needs an element there.
    const int sp = cfg.Subpanel >= 0 && cfg.Subpanel < PANEL_MAX_SUBPANELS ? cfg.Subpanel : PANEL_NO_SUBPANEL;
    const SDrawFunction& f = DrawFunction(cfg.Function);
    int item = cfg.Argument;
    unsigned short limit = 0xFFFF;
    // Shifts are looked up just for primary or secondary menu keys whose function has a page.
    // CheckForShifts receives item and limit to adjust; for other keys the item stays the plain
    // argument.
    const bool shifted =
        (pri || sec) && f.Page != PAGE_NONE && CheckForShifts(pri, item, sp, limit, f.Page == PAGE_SOURCE);
    const char* legend = cfg.HasCustomLegend ? cfg.CustomLegend : nullptr;
    // With argument 3, an offset of 10 and a limit of 12, item 13 is past the page and ShowItem
    // blanks the key.
    const bool pastPage = shifted && item >= limit;
    // The SDraw holds references to the key, its definition and its subpanel, so a drawing method
    // must not keep it after returning.
    const SDraw d = {button, Button[button], cfg, sp, SubPanel[sp], pri, sec, legend, item, shifted, pastPage};
    d.K.SetButtonFunction(cfg.Function);
    (this->*f.Draw)(d);
}

void CLcdPanel::DrawPanelLock(const SDraw& d)
{
    if (UpdateButtons)  // menu change
        d.K.SetText("%s", d.Legend != nullptr ? d.Legend : "PANELLOCK");
    // The colour is set at every refresh because the lock can change without a menu change; the
    // text cannot.
    d.K.SetColour(GlobalPanelLock ? Colours.lock_on : Colours.lock_off);
}

void CLcdPanel::DrawLastMenu(const SDraw& d)
{
    if (!UpdateButtons)  // menu change
        return;
    // LastPrimaryMenu can be negative, so it is checked before it is used as an index.
    ShowMenuName(d.K, d.Legend, LastPrimaryMenu >= 0 ? Menus[LastPrimaryMenu].PrimaryName : "", LastPrimaryMenu);
    d.K.SetColour(LastPrimaryMenu == PrimaryMenu ? Colours.other_on : Colours.other_off);
}

void CLcdPanel::DrawMenu(const SDraw& d)
{
    if (!UpdateButtons)  // menu change
        return;
    // This serves both menu functions; the function code chooses which name and which current menu
    // number the key is compared with.
    const bool primary = d.Config.Function == KF_PRIMARY_MENU;
    const int v = d.Config.Argument;
    if (v >= PANEL_MAX_MENUS)
        d.K.Clear();
    else
        ShowMenuName(d.K, d.Legend, primary ? Menus[v].PrimaryName : Menus[v].SecondaryName, v);
    d.K.SetColour(v == (primary ? PrimaryMenu : SecondaryMenu) ? Colours.other_on : Colours.other_off);
}

void CLcdPanel::DrawSource(const SDraw& d)
{
    if (!ShowItem(d, NAME_SOURCE, NumSources()))
        return;
    const int b = GetColourBreakaway(static_cast<unsigned short>(d.Item), d.Subpanel);
    // A partly routed source is shown in other_on, unless that is 255, in which case it gets the
    // same colour as a fully routed one.
    const unsigned char partial = Colours.other_on == 255 ? Colours.source_on : Colours.other_on;
    d.K.SetColour(b == 1 ? Colours.source_on : b == 2 ? partial : Colours.source_off);
}

void CLcdPanel::DrawSourcePreset(const SDraw& d)
{
    if (ShowItem(d, NAME_SOURCE, NumSources()))
        d.K.SetColour(d.Item == d.S.PresetSource ? Colours.preset_on : Colours.preset_off);
}

void CLcdPanel::DrawDestination(const SDraw& d)
{
    if (ShowItem(d, NAME_DESTINATION, NumDests()))
        d.K.SetColour(d.Item == d.S.Dest ? Colours.dest_on : Colours.dest_off);
}

void CLcdPanel::DrawLevel(const SDraw& d)
{
    const int v = d.Config.Argument;
    // A level past the count is still labelled by number, 4 as "Level 5", but stays in the off
    // colour whatever the subpanel's mask holds.
    if (v >= NumLevels()) {
        d.K.SetText("Level %d", v + 1);
        d.K.SetColour(Colours.level_off);
        return;
    }
    d.K.SetText("%s", d.Legend != nullptr ? d.Legend : Name(NAME_LEVEL, v));
    d.K.SetColour(HasLevel(d.S.Levels, v) ? Colours.level_on : Colours.level_off);
}

void CLcdPanel::DrawLocks(const SDraw& d)
{
    const int v = d.Config.Argument;
    if (UpdateButtons) {  // menu change
        // The lock key's argument indexes this list, so its order must match the lock numbers
        // LockLit takes, and the bound of 4 below must follow its length.
        static const char* const kLockText[] = {"LOCK SUBPN", "LOCK DEST", "LOCK REMT", "LOCK PROT", "PANELLOCK"};
        if (d.Legend != nullptr)
            d.K.SetText("%s", d.Legend);
        else if (v <= 4)
            d.K.SetText("%s", kLockText[v]);
        else
            d.K.Clear();
    }
    d.K.SetColour(LockLit(v, d.S) ? Colours.lock_on : Colours.lock_off);
}

void CLcdPanel::DrawScroll(const SDraw& d)
{
    if (!UpdateButtons)  // menu change
        return;
    const int fn = d.Config.Function;
    d.K.SetButtonGrfx(fn == KF_SRC_SCROLL_UP || fn == KF_DST_SCROLL_UP ? 0 : 1);
    d.K.SetColour(Colours.other_off);
}

void CLcdPanel::DrawCurrentSource(const SDraw& d)
{
    // One function shows the source of a fixed destination given by the key's argument, the other
    // that of the subpanel's current destination.
    const int dest = d.Config.Function == KF_CUR_SRC_DISPLAY ? d.Config.Argument : d.S.Dest;
    const TSrcDest src = IsDest(dest) ? FindSource(static_cast<unsigned short>(dest), d.Subpanel) : SRCDEST_NONE;
    if (src == SRCDEST_NONE) {
        d.K.Clear();
        d.K.SetColour(0);
        return;
    }
    ShowNameAndLegend(d.K, Name(NAME_SOURCE, src), d.Legend);
    d.K.SetColour(Colours.display_colour);
}

void CLcdPanel::DrawCurrentDestination(const SDraw& d)
{
    ShowNameAndLegend(d.K, Name(NAME_DESTINATION, d.S.Dest), d.Legend);
    d.K.SetColour(Colours.display_colour);
}

void CLcdPanel::DrawSalvo(const SDraw& d)
{
    const int v = d.Config.Argument;
    if (UpdateButtons) {  // menu change
        if (d.Legend != nullptr)
            d.K.SetText("%s", d.Legend);
        else
            d.K.SetText("SALVO  %d", v + 1);
    }
    // Two things light the key: a recent press of this very key, for SALVO_TALLY_MS, or the parent
    // reporting that the salvo is made. The second can keep it lit after the first has expired.
    bool on = false;
    if (TallySalvoButton == d.Button) {
        if (CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), TallySalvoTime) < SALVO_TALLY_MS)
            on = true;
        else
            TallySalvoButton = -1;
    }
    on = on || (Parent != nullptr && Parent->PanelSalvoMade(v));
    d.K.SetColour(on ? Colours.salvo_on : Colours.salvo_off);
}

void CLcdPanel::DrawEnable(const SDraw& d)
{
    if (UpdateButtons)  // menu change
        d.K.SetText("%s", d.Legend != nullptr ? d.Legend : "ENAB");
    d.K.SetColour(d.K.IsButtonDown() ? Colours.preset_on : Colours.other_off);
}

void CLcdPanel::DrawShift(const SDraw& d)
{
    const int offset = PageOffset(d.Subpanel, d.Pri, d.Sec, d.Config.Function == KF_SRC_SHIFT);
    // Graphic 1 is shown just on a menu key whose page is unshifted; a shifted page and a key
    // outside the menus both show graphic 0.
    d.K.SetButtonGrfx((d.Pri || d.Sec) && offset == 0 ? 1 : 0);
    d.K.SetColour(Colours.other_off);
}

void CLcdPanel::DrawTake(const SDraw& d)
{
    // The text names the source now on the destination, not the preset one. The preset shows in
    // the colour, which is take_colour while there is something to take.
    const TSrcDest routed = d.S.Levels != 0 ? FindSource(d.S.Dest, d.Subpanel) : SRCDEST_NONE;
    if (d.Legend != nullptr)
        d.K.SetText("%s", d.Legend);
    else if (routed != SRCDEST_NONE)
        d.K.SetText("TAKE %s", Name(NAME_SOURCE, routed));
    else
        d.K.SetText("%s", "TAKE");
    d.K.SetColour(d.S.PresetSource != SRCDEST_NONE ? Colours.take_colour : Colours.preset_off);
}

void CLcdPanel::DrawTakeLevel(const SDraw& d)
{
    const int v = d.Config.Argument;
    // The destination's range is tested before DestValidOnLevel is asked, so an unset destination
    // does not reach the name table.
    if (v >= NumLevels() || d.S.Dest >= SC_MAX_DESTS || !NameTable->DestValidOnLevel(d.S.Dest, v)) {
        d.K.Clear();
        d.K.SetColour(0);
        return;
    }
    const TSrcDest routed = GetRoute(d.S.Dest, v);
    if (d.Legend != nullptr)
        d.K.SetText("%s", d.Legend);
    else if (routed != SRCDEST_NONE)
        d.K.SetText("%5.5s%s", Name(NAME_LEVEL, v), Name(NAME_SOURCE, routed));
    else
        d.K.SetText("%s", Name(NAME_LEVEL, v));
    d.K.SetColour(d.S.PresetSource != SRCDEST_NONE ? Colours.take_colour : Colours.preset_off);
}

void CLcdPanel::DrawStep(const SDraw& d)
{
    if (!UpdateButtons)  // menu change
        return;
    const int fn = d.Config.Function;
    const char* text = fn == KF_PREV_DEST         ? "PREV DEST "
                       : fn == KF_NEXT_DEST       ? "NEXT DEST "
                       : fn == KF_PREV_SRC_PRESET ? "PREV PSRC "
                                                  : "NEXT PSRC ";
    d.K.SetText("%s", d.Legend != nullptr ? d.Legend : text);
    d.K.SetColour(Colours.other_off);
}

void CLcdPanel::DrawOutputMonitor(const SDraw& d)
{
    const unsigned monitor = d.Config.Function == KF_OUTPUT_MONITOR_1 ? 0 : 1;
    const TInput target = LocalRouter != nullptr ? LocalRouter->GetOutputMonitorDest(monitor) : INPUT_NONE;
    // Without a router or a usable monitor destination the key goes blank before any route is
    // read.
    if (LocalRouter == nullptr || target >= SC_MAX_DESTS) {
        d.K.Clear();
        d.K.SetColour(0);
        return;
    }
    if (!ShowItem(d, NAME_DESTINATION, NumDests()))
        return;
    const TSrcDest routed = GetRoute(target, LocalRouter->GetOutputMonitorLevel(0));
    // The number routed to the monitor is compared with this key's destination number, so the key
    // of the destination being monitored lights up.
    d.K.SetColour(routed == d.Item ? Colours.dest_on : Colours.dest_off);
}

void CLcdPanel::DrawDestSource(const SDraw& d)
{
    // ShowItem is not used here: a destination past the count shows placeholders instead of a
    // blank key.
    ShowDestSource(d.K, d.Item, d.Subpanel);
    d.K.SetColour(d.Item == d.S.Dest ? Colours.dest_on : Colours.dest_off);
}

void CLcdPanel::DrawOther(const SDraw& d)
{
    if (!UpdateButtons)  // menu change
        return;
    if (d.Legend != nullptr)
        d.K.SetText("%s", d.Legend);
    else
        d.K.Clear();
    d.K.SetColour(0);
}

// Handles presses of the preset and take functions itself. Releases, presses while the panel is
// locked and other functions go to CPanel.
void CLcdPanel::ProcessButton(int button, bool down)
{
    if (!ValidPanel || button < 0 || button >= BUTTON_BOARD_KEYS)
        return;
    bool pri = false, sec = false;
    const CButtonConfig& cfg = KeyConfig(button, &pri, &sec);
    const int fn = cfg.Function;
    const bool mine = fn == KF_SOURCE_PRESET || fn == KF_TAKE || fn == KF_TAKE_CLEAR || fn == KF_TAKE_LEVEL_PRESET ||
                      fn == KF_PREV_SRC_PRESET || fn == KF_NEXT_SRC_PRESET || fn == KF_DEST_SRC_TAKE ||
                      fn == KF_DEST_SRC_TAKE_CLR;
    if (!mine || !down || GlobalPanelLock) {
        CPanel::ProcessButton(button, down);
        return;
    }
    // The base class is bypassed for this press, so the key is marked down here.
    Button[button].SetButtonDown(true);
    const int v = cfg.Argument;
    const int sp = cfg.Subpanel;
    // The previous and next handlers and the clearing cases index SubPanel without a check of
    // their own and rely on this one.
    if (sp < 0 || sp >= PANEL_MAX_SUBPANELS)
        return;
    switch (fn) {
    case KF_SOURCE_PRESET:
        ProcessSourcePresetKey(v, sp, pri, sec);
        break;
    case KF_TAKE:
        ProcessTakeKey(sp, false, 0);
        break;
    case KF_TAKE_CLEAR:
        // The preset goes when the take passed its checks, even if no route was set; after a
        // refusal by the enable key or a lock it stays for another try.
        if (ProcessTakeKey(sp, false, 0))
            SubPanel[sp].PresetSource = SRCDEST_NONE;
        break;
    case KF_TAKE_LEVEL_PRESET:
        ProcessTakeKey(sp, true, v);
        break;
    case KF_PREV_SRC_PRESET:
        ProcessPreviousSourcePresetKey(sp, v);
        break;
    case KF_NEXT_SRC_PRESET:
        ProcessNextSourcePresetKey(sp, v);
        break;
    case KF_DEST_SRC_TAKE:
        ProcessDestSourceTakeKey(v, sp, pri, sec);
        break;
    case KF_DEST_SRC_TAKE_CLR:
        if (ProcessDestSourceTakeKey(v, sp, pri, sec))
            SubPanel[sp].PresetSource = SRCDEST_NONE;
        break;
    default:
        break;
    }
}

void CLcdPanel::ProcessSourcePresetKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key)
{
    const int n = src + PageOffset(subpanel, pri_menu_key, sec_menu_key, true);
    if (n < 0 || n >= NumSources())
        return;
    tSubPanel& s = SubPanel[subpanel];
    // Pressing the key of the present preset clears it. With argument 3 and a page offset of 16,
    // the first press presets source 19 and the second removes it.
    s.PresetSource = s.PresetSource == n ? SRCDEST_NONE : static_cast<TSrcDest>(n);
}

// True when the take went ahead past the enable, subpanel and lock checks.
bool CLcdPanel::ProcessTakeKey(int subpanel, bool levelTake, int levelNum)
{
    // A missing enable or a bad subpanel is refused silently, while a lock also sounds the buzzer.
    if (!CheckEnableKey() || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return false;
    tSubPanel& s = SubPanel[subpanel];
    if (IsLocallyLocked(s.Dest) || s.Lock) {
        SetBuzzer();
        return false;
    }
    // Only levels 0..14 can be taken by level.
    const TLevel levels =
        levelTake ? static_cast<TLevel>(levelNum >= 0 && levelNum <= 14 ? 1u << levelNum : 0u) : s.Levels;
    // A preset past the source count or an empty mask sets no route, yet the method still returns
    // true. Taking level 2 gives mask 4; level 15 gives mask 0.
    if (s.PresetSource < NumSources() && levels != 0)
        SetRoute(s.PresetSource, s.Dest, levels);
    return true;
}

bool CLcdPanel::ProcessDestSourceTakeKey(int dst, int sPanel, bool pri_menu_key, bool sec_menu_key)
{
    if (!CheckEnableKey() || sPanel < 0 || sPanel >= PANEL_MAX_SUBPANELS)
        return false;
    // The page offset is added first, so the lock and range checks apply to the destination really
    // meant and not to the key's argument.
    const int d = dst + PageOffset(sPanel, pri_menu_key, sec_menu_key, false);
    tSubPanel& s = SubPanel[sPanel];
    if (IsLocallyLocked(d) || s.Lock) {
        SetBuzzer();
        return false;
    }
    if (d < 0 || d >= NumDests())
        return false;
    // The subpanel moves to the new destination just when the route was accepted, and Dest is
    // stored before the buddy is told of it.
    if (s.PresetSource < NumSources() && s.Levels != 0 &&
        SetRoute(s.PresetSource, static_cast<unsigned short>(d), s.Levels)) {
        s.Dest = static_cast<TSrcDest>(d);
        TellBuddy(sPanel);
    }
    return true;
}

void CLcdPanel::ProcessPreviousSourcePresetKey(int subpanel, int limit)
{
    tSubPanel& s = SubPanel[subpanel];
    const int last = NumSources() > 0 ? NumSources() - 1 : 0;
    if (s.PresetSource == SRCDEST_NONE) {
        s.PresetSource = static_cast<TSrcDest>(last);
        return;
    }
    // The limit counts from 1 and 0 means none. Limit 5 stops the preset at source 4; with limit 0
    // and 32 sources, stepping back from 0 wraps to 31.
    const int lower = limit == 0 ? 0 : limit - 1;
    if (s.PresetSource > lower)
        --s.PresetSource;
    else if (limit == 0)
        s.PresetSource = static_cast<TSrcDest>(last);
}

void CLcdPanel::ProcessNextSourcePresetKey(int subpanel, int limit)
{
    tSubPanel& s = SubPanel[subpanel];
    if (s.PresetSource == SRCDEST_NONE) {
        s.PresetSource = 0;
        return;
    }
    // Mirrors the previous key with the limit as a ceiling: limit 10 stops at source 9, and a
    // preset already above that stays put. With limit 0 the last source wraps to 0.
    const int upper = limit != 0 ? limit - 1 : NumSources() > 0 ? NumSources() - 1 : 1;
    if (s.PresetSource < upper)
        ++s.PresetSource;
    else if (limit == 0)
        s.PresetSource = 0;
}
