#include "panel/lcd_panel.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "common/routing/router.h"
#include "platform_linux/platform_services.h"

namespace {

bool IsLcdModel(ePanelType t)
{
    return t == PANEL_MODEL_24 || t == PANEL_MODEL_25 || t == PANEL_MODEL_26 || t == PANEL_MODEL_35;
}


// Keeps the characters for which keep() holds, at most 10 of them.
void Filter(char* s, int (*keep)(int))
{
    char out[11];
    int n = 0;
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
            s[3] = s[n - 2];
            s[4] = s[n - 1];
            s[5] = '\0';
        }
    }
    snprintf(out, 6, "%-5.5s", s);
}

bool CLcdPanel::Init(int panelId, ePanelType panelType, IPanelHost* pParent, CPanelConfig* pConfig,
                        CNameTable* pNametable)
{
    if (!BeginInit(panelId, panelType, pParent, pConfig, pNametable) || !IsLcdModel(panelType))
        return false;
    ValidPanel = true;
    UpdateButtons = false;
    RedrawRequired = false;
    for (int k = 0; k < BUTTON_BOARD_KEYS; ++k)
        Button[k].Init(k < PanelKeys ? BT_LCD : BT_PRESSONLY);  // no key left over from a larger model
    RequiresBuzzer();
    return LoadPanelSettings(pConfig);
}

bool CLcdPanel::LoadPanelSettings(CPanelConfig* pPanelConfig)
{
    const bool ok = CPanel::LoadPanelSettings(pPanelConfig);
    if (pPanelConfig == nullptr)
        return ok;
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
        UpdateButton(k);
        Button[k].ForceUpdate();
    }
}

bool CLcdPanel::TimedChangeDue() const
{
    return ValidPanel && TallySalvoButton >= 0 &&
           CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), TallySalvoTime) >= SALVO_TALLY_MS;
}

void CLcdPanel::UpdatePanel()
{
    if (!ValidPanel)
        return;
    UpdateButtons = RedrawRequired;
    RedrawRequired = false;
    // A buddy's change of subpanel 0 shows here at this refresh.
    FollowBuddy(0);
    for (int k = 0; k < PanelKeys; ++k)
        UpdateButton(k);
}

const char* CLcdPanel::Name(eNameTableType type, int idx) const
{
    const char* n = NameTable != nullptr ? NameTable->GetName(type, idx) : nullptr;
    return n != nullptr ? n : "";
}

int CLcdPanel::GetColourBreakaway(unsigned short src, int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return 0;
    const tSubPanel& s = SubPanel[subpanel];
    if (s.Levels == 0 || s.Dest >= NumDests())
        return 0;
    int considered = 0, routed = 0;
    for (int l = 0; l < 16; ++l) {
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

void CLcdPanel::DrawDestSource(CButton& k, int dest, int subpanel)
{
    char text[16];
    const TSrcDest src = dest >= 0 && dest < 64 ? FindSource(static_cast<unsigned short>(dest), subpanel) : SRCDEST_NONE;
    if (src == SRCDEST_NONE)
        snprintf(text, 11, "%s", " SRC  --- ");
    else
        snprintf(text, 11, "%-10.10s", Name(NAME_SOURCE, src));
    char third[6];
    if (dest < 0 || dest >= NumDests())
        snprintf(third, sizeof third, "%s", " DST ");
    else
        ShortenName(Name(NAME_DESTINATION, dest), third);
    snprintf(text + 10, 6, "%s", third);
    k.StoreText(text);
}

void CLcdPanel::UpdateButton(int button)
{
    if (button < 0 || button >= PanelKeys)
        return;
    bool pri = false, sec = false;
    const CButtonConfig& cfg = KeyConfig(button, &pri, &sec);
    CButton& k = Button[button];
    const int fn = cfg.Function;
    const int v = cfg.Argument;
    const int sp = cfg.Subpanel >= 0 && cfg.Subpanel < PANEL_MAX_SUBPANELS ? cfg.Subpanel : PANEL_NO_SUBPANEL;
    const tSubPanel& s = SubPanel[sp];
    const bool onMenu = pri || sec;
    const char* legend = cfg.HasCustomLegend ? cfg.CustomLegend : nullptr;
    k.SetButtonFunction(fn);

    // Page offsets of source-like and destination-like keys.
    int n = v;
    unsigned short limit = 0xFFFF;
    bool shifted = false;
    const bool sourceLike = fn == KF_SOURCE || fn == KF_SOURCE_PRESET || fn == KF_SRC_PRESET_DISPLAY;
    const bool destLike = fn == KF_DESTINATION || fn == KF_OUTPUT_MONITOR_1 || fn == KF_OUTPUT_MONITOR_2 ||
                          fn == KF_DEST_SRC_TAKE || fn == KF_DEST_SRC_DISPLAY || fn == KF_DEST_SRC_TAKE_CLR;
    if (onMenu && (sourceLike || destLike))
        shifted = CheckForShifts(pri, n, sp, limit, sourceLike);
    const bool pastPage = shifted && n >= limit;

    switch (fn) {
    case KF_PANEL_LOCK:
        if (UpdateButtons)
            k.SetText("%s", legend != nullptr ? legend : "PANELLOCK");
        k.SetColour(GlobalPanelLock ? Colours.lock_on : Colours.lock_off);
        break;
    case KF_LAST_MENU:
        if (!UpdateButtons)
            break;
        if (legend != nullptr)
            k.SetText("%s", legend);
        else if (LastPrimaryMenu >= 0 && Menus[LastPrimaryMenu].PrimaryName[0] != '\0')
            k.SetText("%s", Menus[LastPrimaryMenu].PrimaryName);
        else
            k.SetText("Menu  %d", LastPrimaryMenu + 1);
        k.SetColour(LastPrimaryMenu == PrimaryMenu ? Colours.other_on : Colours.other_off);
        break;
    case KF_SECONDARY_MENU:
    case KF_PRIMARY_MENU: {
        if (!UpdateButtons)
            break;
        const bool primary = fn == KF_PRIMARY_MENU;
        if (v >= PANEL_MAX_MENUS) {
            k.Clear();
        } else {
            const char* name = primary ? Menus[v].PrimaryName : Menus[v].SecondaryName;
            if (legend != nullptr)
                k.SetText("%s", legend);
            else if (name[0] != '\0')
                k.SetText("%s", name);
            else
                k.SetText("Menu  %d", v + 1);
        }
        k.SetColour(v == (primary ? PrimaryMenu : SecondaryMenu) ? Colours.other_on : Colours.other_off);
        break;
    }
    case KF_SOURCE:
    case KF_SOURCE_PRESET:
    case KF_SRC_PRESET_DISPLAY:
        if (n >= NumSources() || pastPage) {
            k.Clear();
            k.SetColour(0);
            break;
        }
        k.SetText("%s", legend != nullptr && !shifted ? legend : Name(NAME_SOURCE, n));
        if (fn == KF_SOURCE) {
            const int b = GetColourBreakaway(static_cast<unsigned short>(n), sp);
            const unsigned char partial = Colours.other_on == 255 ? Colours.source_on : Colours.other_on;
            k.SetColour(b == 1 ? Colours.source_on : b == 2 ? partial : Colours.source_off);
        } else {
            k.SetColour(n == s.PresetSource ? Colours.preset_on : Colours.preset_off);
        }
        break;
    case KF_DESTINATION:
        if (n >= NumDests() || pastPage) {
            k.Clear();
            k.SetColour(0);
            break;
        }
        k.SetText("%s", legend != nullptr && !shifted ? legend : Name(NAME_DESTINATION, n));
        k.SetColour(n == s.Dest ? Colours.dest_on : Colours.dest_off);
        break;
    case KF_LEVEL:
        if (v >= NumLevels()) {
            k.SetText("Level %d", v + 1);
            k.SetColour(Colours.level_off);
            break;
        }
        k.SetText("%s", legend != nullptr ? legend : Name(NAME_LEVEL, v));
        k.SetColour(HasLevel(s.Levels, v) ? Colours.level_on : Colours.level_off);
        break;
    case KF_LOCKS: {
        if (UpdateButtons) {
            static const char* const kLockText[] = {"LOCK SUBPN", "LOCK DEST", "LOCK REMT", "LOCK PROT", "PANELLOCK"};
            if (legend != nullptr)
                k.SetText("%s", legend);
            else if (v <= 4)
                k.SetText("%s", kLockText[v]);
            else
                k.Clear();
        }
        bool on = GlobalPanelLock;
        if (v == 0 || v == 1 || v == 2)
            on = on || s.Lock;
        if (v == 1)
            on = on || (s.Dest < 64 && LocalDestLock[s.Dest]);
        if (v == 2) {
            eDestLock state = LOCK_DISABLED;
            on = on || (GetLock(s.Dest, &state) && state != LOCK_DISABLED);
        }
        if (v == 3 || v > 4)
            on = false;
        k.SetColour(on ? Colours.lock_on : Colours.lock_off);
        break;
    }
    case KF_SRC_SCROLL_UP:
    case KF_DST_SCROLL_UP:
    case KF_SRC_SCROLL_DOWN:
    case KF_DST_SCROLL_DOWN:
        if (UpdateButtons) {
            k.SetButtonGrfx(fn == KF_SRC_SCROLL_UP || fn == KF_DST_SCROLL_UP ? 0 : 1);
            k.SetColour(Colours.other_off);
        }
        break;
    case KF_CUR_SRC_DISPLAY:
    case KF_CUR_DST_SRC_DISPLAY: {
        const int dest = fn == KF_CUR_SRC_DISPLAY ? v : s.Dest;
        const TSrcDest src = dest < 64 ? FindSource(static_cast<unsigned short>(dest), sp) : SRCDEST_NONE;
        if (src == SRCDEST_NONE) {
            k.Clear();
            k.SetColour(0);
            break;
        }
        if (legend != nullptr)
            k.SetText("%5.5s%s", Name(NAME_SOURCE, src), legend);
        else
            k.SetText("%s", Name(NAME_SOURCE, src));
        k.SetColour(Colours.display_colour);
        break;
    }
    case KF_CUR_DST_DISPLAY:
        if (legend != nullptr)
            k.SetText("%5.5s%s", Name(NAME_DESTINATION, s.Dest), legend);
        else
            k.SetText("%s", Name(NAME_DESTINATION, s.Dest));
        k.SetColour(Colours.display_colour);
        break;
    case KF_SYSTEM_SALVO: {
        if (UpdateButtons) {
            if (legend != nullptr)
                k.SetText("%s", legend);
            else
                k.SetText("SALVO  %d", v + 1);
        }
        bool on = false;
        if (TallySalvoButton == button) {
            if (CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), TallySalvoTime) < SALVO_TALLY_MS)
                on = true;
            else
                TallySalvoButton = -1;
        }
        on = on || (Parent != nullptr && Parent->PanelSalvoMade(v));
        k.SetColour(on ? Colours.salvo_on : Colours.salvo_off);
        break;
    }
    case KF_ENABLE:
        if (UpdateButtons)
            k.SetText("%s", legend != nullptr ? legend : "ENAB");
        k.SetColour(k.IsButtonDown() ? Colours.preset_on : Colours.other_off);
        break;
    case KF_SRC_SHIFT:
    case KF_DST_SHIFT: {
        const int offset = PageOffset(sp, pri, sec, fn == KF_SRC_SHIFT);
        k.SetButtonGrfx(onMenu && offset == 0 ? 1 : 0);
        k.SetColour(Colours.other_off);
        break;
    }
    case KF_TAKE:
    case KF_TAKE_CLEAR: {
        const TSrcDest routed = s.Levels != 0 ? FindSource(s.Dest, sp) : SRCDEST_NONE;
        if (legend != nullptr)
            k.SetText("%s", legend);
        else if (routed != SRCDEST_NONE)
            k.SetText("TAKE %s", Name(NAME_SOURCE, routed));
        else
            k.SetText("%s", "TAKE");
        k.SetColour(s.PresetSource != SRCDEST_NONE ? Colours.take_colour : Colours.preset_off);
        break;
    }
    case KF_TAKE_LEVEL_PRESET: {
        if (v >= NumLevels() || s.Dest >= 64 || !NameTable->DestValidOnLevel(s.Dest, v)) {
            k.Clear();
            k.SetColour(0);
            break;
        }
        const TSrcDest routed = GetRoute(s.Dest, v);
        if (legend != nullptr)
            k.SetText("%s", legend);
        else if (routed != SRCDEST_NONE)
            k.SetText("%5.5s%s", Name(NAME_LEVEL, v), Name(NAME_SOURCE, routed));
        else
            k.SetText("%s", Name(NAME_LEVEL, v));
        k.SetColour(s.PresetSource != SRCDEST_NONE ? Colours.take_colour : Colours.preset_off);
        break;
    }
    case KF_PREV_DEST:
    case KF_NEXT_DEST:
    case KF_PREV_SRC_PRESET:
    case KF_NEXT_SRC_PRESET:
        if (UpdateButtons) {
            const char* text = fn == KF_PREV_DEST   ? "PREV DEST "
                               : fn == KF_NEXT_DEST ? "NEXT DEST "
                               : fn == KF_PREV_SRC_PRESET ? "PREV PSRC "
                                                          : "NEXT PSRC ";
            k.SetText("%s", legend != nullptr ? legend : text);
            k.SetColour(Colours.other_off);
        }
        break;
    case KF_OUTPUT_MONITOR_1:
    case KF_OUTPUT_MONITOR_2: {
        const TInput target =
            LocalRouter != nullptr ? LocalRouter->GetOutputMonitorDest(fn == KF_OUTPUT_MONITOR_1 ? 0 : 1) : INPUT_NONE;
        if (LocalRouter == nullptr || target >= 64 || n >= NumDests() || pastPage) {
            k.Clear();
            k.SetColour(0);
            break;
        }
        k.SetText("%s", legend != nullptr && !shifted ? legend : Name(NAME_DESTINATION, n));
        const TSrcDest routed = GetRoute(target, LocalRouter->GetOutputMonitorLevel(0));
        k.SetColour(routed == n ? Colours.dest_on : Colours.dest_off);
        break;
    }
    case KF_DEST_SRC_TAKE:
    case KF_DEST_SRC_DISPLAY:
    case KF_DEST_SRC_TAKE_CLR:
        DrawDestSource(k, n, sp);
        k.SetColour(n == s.Dest ? Colours.dest_on : Colours.dest_off);
        break;
    default:
        if (UpdateButtons) {
            if (legend != nullptr)
                k.SetText("%s", legend);
            else
                k.Clear();
            k.SetColour(0);
        }
        break;
    }
}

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
    Button[button].SetButtonDown(true);
    const int v = cfg.Argument;
    const int sp = cfg.Subpanel;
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
    s.PresetSource = s.PresetSource == n ? SRCDEST_NONE : static_cast<TSrcDest>(n);
}

// True when the take went ahead past the enable, subpanel and lock checks.
bool CLcdPanel::ProcessTakeKey(int subpanel, bool levelTake, int levelNum)
{
    if (!CheckEnableKey() || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return false;
    tSubPanel& s = SubPanel[subpanel];
    if ((s.Dest < 64 && LocalDestLock[s.Dest]) || s.Lock) {
        SetBuzzer();
        return false;
    }
    // Only levels 0..14 can be taken by level.
    const TLevel levels =
        levelTake ? static_cast<TLevel>(levelNum >= 0 && levelNum <= 14 ? 1u << levelNum : 0u) : s.Levels;
    if (s.PresetSource < NumSources() && levels != 0)
        SetRoute(s.PresetSource, s.Dest, levels);
    return true;
}

bool CLcdPanel::ProcessDestSourceTakeKey(int dst, int sPanel, bool pri_menu_key, bool sec_menu_key)
{
    if (!CheckEnableKey() || sPanel < 0 || sPanel >= PANEL_MAX_SUBPANELS)
        return false;
    const int d = dst + PageOffset(sPanel, pri_menu_key, sec_menu_key, false);
    tSubPanel& s = SubPanel[sPanel];
    if ((d >= 0 && d < 64 && LocalDestLock[d]) || s.Lock) {
        SetBuzzer();
        return false;
    }
    if (d < 0 || d >= NumDests())
        return false;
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
    const int upper = limit != 0 ? limit - 1 : NumSources() > 0 ? NumSources() - 1 : 1;
    if (s.PresetSource < upper)
        ++s.PresetSource;
    else if (limit == 0)
        s.PresetSource = 0;
}
