/*
 * Turns key presses into presets, takes, typed names and scroll steps, and turns the state they
 * leave into lamps and window text. ProcessButton maps the key, looks its function up in a table
 * and runs the handler found there, or hands the press to CPanel. The handlers share SubPanel
 * (destination, levels, preset), XySubPanel (typed text) and PresetWindow (panel-wide entry mode
 * and press flags). UpdatePanel later draws from that state, windows first and lamps after, and
 * clears the press flags in between so that each press affects one drawing. Init has to succeed
 * first, because the other entry points do nothing until ValidPanel is set.
 */
#include "panel/xy_panel.h"

#include <stdio.h>
#include <string.h>

#include "common/routing/router.h"
#include "platform_linux/platform_services.h"

namespace {

// Sets only the type and the text; destination, level and subpanel keep their values, so callers
// set those separately. Without a text the window is marked as having none, which draws blank for
// XY_WINDOW_CUSTOM_TEXT. A text longer than ten characters is cut to fit CustomText.
void SetWindow(tWindowDisplay& w, int type, const char* text = nullptr)
{
    w.Type = type;
    w.HasCustomText = text != nullptr;
    memset(w.CustomText, 0, sizeof w.CustomText);
    if (text != nullptr)
        snprintf(w.CustomText, sizeof w.CustomText, "%s", text);
}

}  // namespace

void CWindowTimer::InitTimer(long time)
{
    InitTime = CPlatformServices::GetTimeNow();
    // A duration in milliseconds counted from InitTime, not a point in time. Calling InitTimer
    // again while it runs starts the full duration afresh.
    EndTime = time;
    TimerActive = true;
}

bool CWindowTimer::IsTimerActive()
{
    // Expiry is noticed only when someone asks: nothing runs in the background, and the flag stays
    // true until the first call made at or after EndTime ms.
    if (TimerActive && CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), InitTime) >= EndTime)
        TimerActive = false;
    return TimerActive;
}

CXyPanel::CXyPanel()
    : PresetWindow{},
      XySubPanel{},
      Window{},
      ButtonWindow{},
      LastConfigureTime(0),
      WindowUpdateForced(false),
      src_scroll_index{},
      dst_scroll_index{},
      DestScrollMode(false),
      m_failedTakeSearch(false),
      m_takeRoutedPreset(false),
      m_timerWasActive{}
{
    PanelClass = PANEL_CLASS_XY;
}

// Numbers in the file count from 1, so display_dest 8 is subpanel 7 and 9 is refused. The level is
// tested only for models without own window destinations, because there it is a level number to
// shift by; for the others it is already a mask and LoadPanelSettings cuts it to 16 bits.
bool CXyPanel::DisplayUsable(const SPanelModel& model, const display_t& d)
{
    // A destination less one outside the table would index LocalDestLock; a
    // subpanel outside 0..7 the subpanel tables; a level past 15 is a shift
    // count. Such a display gives a blank window.
    if (model.OwnWindowDestinations)
        return d.display_dest >= 1 && d.display_dest <= SC_MAX_DESTS;
    return d.display_dest >= 1 && d.display_dest <= PANEL_MAX_SUBPANELS && d.display_level <= 15;
}

bool CXyPanel::Init(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
                    CNameTable* pNametable)
{
    DestScrollMode = false;
    if (!BeginInit(panelId, pModel, pParent, pConfig, pNametable))
        return false;
    // The first WindowKeys keys each belong to the window of the same number; -1 marks a key
    // without one. PressTake uses this to find a window's own destination.
    for (int k = 0; k < BUTTON_BOARD_KEYS; ++k)
        ButtonWindow[k] = k < pModel->WindowKeys ? k : -1;
    for (int i = 0; i < PANEL_SCROLL_LISTS; ++i)
        src_scroll_index[i] = dst_scroll_index[i] = 0;
    memcpy(dest_scroll, pConfig->GetDestScroll(), sizeof dest_scroll);
    memcpy(src_scroll, pConfig->GetSrcScroll(), sizeof src_scroll);
    const bool ok = LoadPanelSettings(pConfig);
    // Set only after the settings are in, since every press and drawing tests it first.
    ValidPanel = ok;
    return ok;
}

bool CXyPanel::LoadPanelSettings(CPanelConfig* pPanelConfig)
{
    const bool ok = CPanel::LoadPanelSettings(pPanelConfig);
    // All windows are blanked before the file is read, so a window that the file leaves out or
    // describes badly shows nothing rather than what an earlier load put there.
    for (tWindowDisplay& w : Window) {
        SetWindow(w, XY_WINDOW_CUSTOM_TEXT);
        w.Destination = -1;
        w.Level = 0;
        w.Subpanel = 0;
        w.WindowTimer.KillTimer();
    }
    if (pPanelConfig == nullptr || PanelModel == nullptr)
        return ok;
    for (int i = 0; i < XY_WINDOWS; ++i) {
        const display_t* d = pPanelConfig->GetDisplaySettings(i);
        // The first missing display ends the list; the windows after it stay blank.
        if (d == nullptr)
            break;
        if (!DisplayUsable(*PanelModel, *d))
            continue;  // blank
        tWindowDisplay& w = Window[i];
        w.Type = static_cast<int>(d->display_type);
        if (PanelModel->OwnWindowDestinations) {
            // The file counts destinations from 1 and the tables from 0: display_dest 1 becomes
            // destination 0. Here display_level is used as a mask of levels.
            w.Destination = static_cast<int>(d->display_dest) - 1;
            w.Subpanel = 0;
            w.Level = static_cast<int>(d->display_level & 0xFFFF);
        } else {
            w.Destination = -1;
            w.Subpanel = static_cast<int>(d->display_dest) - 1;
            // Here the file gives a single level number, turned into a mask so that both kinds of
            // model store Level alike: level 3 becomes 8. DisplayUsable has already limited the
            // shift to 15.
            w.Level = 1 << d->display_level;
        }
    }
    // Has to follow the loop above, as it translates the types just read and lets the model's
    // fixed windows replace what the file said.
    LayOutModelWindows();
    return ok;
}

// What the model makes of the file's windows.
void CXyPanel::LayOutModelWindows()
{
    // For a model with such a list, the file's type is an index into it and not an eXyWindowType.
    // With a list of three types, 2 picks the third and 3 falls back to custom text.
    const SModelList<eXyWindowType>& types = PanelModel->WindowTypes;
    if (types.Count > 0)
        for (tWindowDisplay& w : Window)
            w.Type =
                w.Type >= 0 && w.Type < static_cast<int>(types.Count) ? types.Items[w.Type] : XY_WINDOW_CUSTOM_TEXT;
    // Applied after the translation because a fixed window's type is already an eXyWindowType and
    // must not go through the list.
    for (const SFixedWindow& f : PanelModel->FixedWindows) {
        if (f.Window < 0 || f.Window >= XY_WINDOWS)
            continue;
        tWindowDisplay& w = Window[f.Window];
        SetWindow(w, f.Type, f.Text);
        // A negative level means the model leaves the level mask from the file in place.
        if (f.Level >= 0)
            w.Level = f.Level;
        if (f.NoDestination)
            w.Destination = -1;
    }
}

// Puts typed text, entry mode, flags and timers back to their starting state, then draws
// everything once. Window types and destinations are left alone, as they come from
// LoadPanelSettings.
void CXyPanel::OnBringOnline()
{
    if (!ValidPanel)
        return;
    CPanel::OnBringOnline();
    // Starts the wait after which UpdatePanel forces the window keys out a second time.
    LastConfigureTime = CPlatformServices::GetTimeNow();
    WindowUpdateForced = false;
    for (tXySubPanel& s : XySubPanel) {
        memset(s.KeyPressString, 0, sizeof s.KeyPressString);
        s.KeyPressState = 0;
        s.PresetKeysUsePresetString = false;
    }
    // A subpanel with a window that shows typed text or the preset lets its step keys start from
    // the typed name; UsePresetString reads this flag. The range test matters because Subpanel is
    // used as an index.
    for (int w = 0; w < PanelWindows; ++w)
        if (Window[w].Type == XY_WINDOW_TYPED_OR_PRESET && Window[w].Subpanel >= 0 &&
            Window[w].Subpanel < PANEL_MAX_SUBPANELS)
            XySubPanel[Window[w].Subpanel].PresetKeysUsePresetString = true;
    PresetWindow = tPresetWindow{};
    DestScrollMode = false;
    m_failedTakeSearch = false;
    m_takeRoutedPreset = false;
    for (int w = 0; w < XY_WINDOWS; ++w) {
        Window[w].WindowTimer.KillTimer();
        m_timerWasActive[w] = false;
    }
    for (int w = 0; w < PanelWindows; ++w)
        UpdateWindow(w);
    for (int k = 0; k < PanelKeys; ++k)
        UpdateButton(k);
    for (int k = 0; k < PanelKeys; ++k)
        Button[k].ForceUpdate();
}

void CXyPanel::UpdatePanel()
{
    if (!ValidPanel)
        return;
    // The request is taken over and cleared before drawing, so one raised while drawing is kept
    // for the next pass.
    UpdateButtons = RedrawRequired;
    RedrawRequired = false;
    for (int w = 0; w < PanelWindows; ++w)
        UpdateWindow(w);
    // Cleared only after the windows have been drawn, because TimedPreset and PresetName read
    // these flags there. Clearing them earlier would lose the press; leaving them set would
    // restart the preset timer on each pass.
    PresetWindow.TakeKeypress = false;
    PresetWindow.PresetKeypress = false;
    m_failedTakeSearch = false;
    FollowBuddy(0);
    for (int k = 0; k < PanelKeys; ++k)
        UpdateButton(k);
    // Happens once per bring-online, at the first pass at least XY_WINDOW_REDRAW_MS later;
    // WindowUpdateForced keeps it from repeating. Only the window keys are forced, not the lamps.
    if (!WindowUpdateForced && CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(),
                                                                  LastConfigureTime) >= XY_WINDOW_REDRAW_MS) {
        WindowUpdateForced = true;
        for (int w = 0; w < PanelWindows; ++w)
            Button[w].ForceUpdate();
    }
}

// Walks the name table from nTableIndex in the given direction and returns the first match,
// without wrapping round. Comparison is case-sensitive. With matchPrefix "CAM" finds "CAM 1";
// without it only a name that is exactly "CAM" matches. If two entries share a name, the one met
// first wins.
TSrcDest CXyPanel::SrcDestSearch(const char* srcDestName, bool isDest, bool matchPrefix, int nTableIndex,
                                 bool searchForward)
{
    // An empty text is refused here, since as a prefix it would match the first name in the table.
    if (srcDestName == nullptr || srcDestName[0] == '\0' || NameTable == nullptr)
        return SRCDEST_NONE;
    const int count = isDest ? NumDests() : NumSources();
    const size_t len = strlen(srcDestName);
    for (int i = nTableIndex; i >= 0 && i < count; i += searchForward ? 1 : -1) {
        const char* name = NameTable->GetName(isDest ? NAME_DESTINATION : NAME_SOURCE, i);
        if (name == nullptr)
            continue;
        if (matchPrefix ? strncmp(name, srcDestName, len) == 0 : strcmp(name, srcDestName) == 0)
            return static_cast<TSrcDest>(i);
    }
    return SRCDEST_NONE;
}

TSrcDest CXyPanel::GetCurrentSource(int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return SRCDEST_NONE;
    return FindSource(SubPanel[subpanel].Dest, subpanel);
}

// Does not check subpanel, which must be 0..7; callers test it or are reached only through a
// SubpanelOnly entry.
void CXyPanel::ClearText(int subpanel)
{
    memset(XySubPanel[subpanel].KeyPressString, 0, sizeof XySubPanel[subpanel].KeyPressString);
    XySubPanel[subpanel].KeyPressState = 0;
}

void CXyPanel::Append(int subpanel, const char* text)
{
    char* s = XySubPanel[subpanel].KeyPressString;
    size_t n = strlen(s);
    // Stops at ten characters to leave the eleventh byte for the terminator; the rest is dropped
    // silently. "CAMERA" followed by "STUDIO" gives "CAMERASTUD".
    for (const char* p = text; *p != '\0' && n < 10; ++p)
        s[n++] = *p;
    s[n] = '\0';
    // Tells PressAddStringChar that a text is under way, so its next press adds one character
    // instead of starting again.
    XySubPanel[subpanel].KeyPressState = 1;
}

// The XY panels' own key functions; every other goes to CPanel. A string
// or preset-step key acts only on a subpanel 0..7.
const CXyPanel::SPressFunction* CXyPanel::PressFunction(int function)
{
    // The take functions share one handler, which tells them apart by the function code, as do the
    // step and scroll pairs. The entries with a null handler are listed so that the press ends
    // here; without them it would go on to CPanel.
    static const SPressFunction kFunctions[] = {
        {KF_SOURCE_PRESET, &CXyPanel::PressSourcePreset, false},
        {KF_TAKE, &CXyPanel::PressTake, false},
        {KF_TAKE_LEVEL_PRESET, &CXyPanel::PressTake, false},
        {KF_TAKE_CLEAR, &CXyPanel::PressTake, false},
        {KF_ADD_STRING, &CXyPanel::PressAddString, true},
        {KF_ADD_STRING_CHAR, &CXyPanel::PressAddStringChar, true},
        {KF_PRESET_CLEAR, &CXyPanel::PressPresetClear, true},
        {KF_APPEND_STRING, &CXyPanel::PressAppendString, true},
        {KF_DELETE_LAST_CHAR, &CXyPanel::PressDeleteLastChar, true},
        {KF_PREV_SRC_PRESET, &CXyPanel::PressStepPreset, true},
        {KF_NEXT_SRC_PRESET, &CXyPanel::PressStepPreset, true},
        {KF_DESTINATION_MODE, &CXyPanel::PressDestinationMode, false},
        {KF_DEST_SCROLL_KEY, &CXyPanel::PressScrollKey, false},
        {KF_SRC_SCROLL_KEY, &CXyPanel::PressScrollKey, false},
        {KF_CLEAR_ADD_CATEGORY, nullptr, false},
        {KF_CLEAR_ADD_CATEGORY_CHAR, nullptr, false},
    };
    for (const SPressFunction& f : kFunctions)
        if (f.Function == function)
            return &f;
    return nullptr;
}

void CXyPanel::ProcessButton(int button, bool down)
{
    // From here on the key is the position after the model's map, and that mapped value is what
    // indexes ButtonWindow and goes on to CPanel.
    const int key = RemapButtonPress(button);
    if (!ValidPanel || key < 0 || key >= BUTTON_BOARD_KEYS)
        return;
    bool pri = false, sec = false;
    const CButtonConfig* pressed = PressedKey(key, down, &pri, &sec);
    if (pressed == nullptr)
        return;
    const CButtonConfig& cfg = *pressed;
    const int fn = cfg.Function;
    // Noted before the handler runs and whatever it then decides, so a take that is refused still
    // sets TakeKeypress. TimedPreset therefore also asks m_takeRoutedPreset before it ends the
    // display early.
    if (PanelModel->TimedPresetWindows) {
        if (fn == KF_TAKE || fn == KF_TAKE_LEVEL_PRESET || fn == KF_TAKE_CLEAR)
            PresetWindow.TakeKeypress = true;
        if (fn == KF_SOURCE_PRESET || fn == KF_PREV_SRC_PRESET || fn == KF_NEXT_SRC_PRESET)
            PresetWindow.PresetKeypress = true;
    }
    const SPressFunction* f = PressFunction(fn);
    if (f == nullptr) {
        CPanel::ProcessButton(key, down);
        return;
    }
    const SPress press = {key, cfg, pri, sec};
    const bool spOk = cfg.Subpanel >= 0 && cfg.Subpanel < PANEL_MAX_SUBPANELS;
    if (f->Press != nullptr && (spOk || !f->SubpanelOnly))
        (this->*f->Press)(press);
}

void CXyPanel::PressSourcePreset(const SPress& p)
{
    ProcessSourcePresetKey(p.Config.Argument, p.Config.Subpanel, p.Pri, p.Sec);
}

void CXyPanel::PressTake(const SPress& p)
{
    const int fn = p.Config.Function;
    const int sp = p.Config.Subpanel;
    // In destination entry mode a take key finishes the entry and routes nothing. On models that
    // pick the destination with scroll keys it is already set by then, so the take only leaves the
    // mode; otherwise the typed name still has to be looked up.
    if (PresetWindow.SrcDestMode) {
        if (!PanelModel->ScrollDestinationEntry) {
            ProcessDestTakeKey(sp);
        } else {
            PresetWindow.SrcDestMode = false;
            DestScrollMode = false;
        }
        return;
    }
    // A window key with its own destination takes to that one. Any other key passes -1, which
    // ProcessTakeKey reads as the subpanel's destination.
    const int w = ButtonWindow[p.Key];
    const int dest = w >= 0 ? Window[w].Destination : -1;
    const int v = p.Config.Argument;
    // A level take routes on one level: argument 3 gives mask 0x0008, and an argument past 15
    // gives 0, which routes nothing. The other takes pass all sixteen levels and leave the choice
    // to the subpanel.
    const unsigned short levels =
        fn == KF_TAKE_LEVEL_PRESET ? static_cast<unsigned short>(v <= 15 ? 1u << v : 0u) : 0xFFFF;
    ProcessTakeKey(sp, fn == KF_TAKE_CLEAR, dest, levels);
}

// Replaces whatever was typed, unlike PressAppendString, which adds to it.
void CXyPanel::PressAddString(const SPress& p)
{
    ClearText(p.Config.Subpanel);
    Append(p.Config.Subpanel, p.Config.KeyPressName);
    PresetWindow.ShowError = false;
}

void CXyPanel::PressAddStringChar(const SPress& p)
{
    const int sp = p.Config.Subpanel;
    // The first press starts the text with the key's whole name, and later ones add only its
    // digit. A key named "CAM1" followed by one with the digit 2 gives "CAM12".
    if (XySubPanel[sp].KeyPressState != 1) {
        ClearText(sp);
        Append(sp, p.Config.KeyPressName);
    } else {
        const char c[2] = {p.Config.KeyPressDigit, '\0'};
        Append(sp, c);
    }
    PresetWindow.ShowError = false;
}

void CXyPanel::PressPresetClear(const SPress& p)
{
    const int sp = p.Config.Subpanel;
    ClearText(sp);
    // Kept so that a later step key can carry on from the cleared preset. Clearing twice in a row
    // loses it, because the second press stores "none" here.
    SubPanel[sp].LastPresetSource = SubPanel[sp].PresetSource;
    SubPanel[sp].PresetSource = SRCDEST_NONE;
    PresetWindow.ShowError = false;
}

void CXyPanel::PressAppendString(const SPress& p)
{
    Append(p.Config.Subpanel, p.Config.KeyPressName);
    PresetWindow.ShowError = false;
}

void CXyPanel::PressDeleteLastChar(const SPress& p)
{
    tXySubPanel& x = XySubPanel[p.Config.Subpanel];
    const size_t n = strlen(x.KeyPressString);
    if (n > 0)
        x.KeyPressString[n - 1] = '\0';
    // Once the text is empty the next string-character key has to begin with its full name again,
    // as after ClearText.
    if (x.KeyPressString[0] == '\0')
        x.KeyPressState = 0;
    PresetWindow.ShowError = false;
}

void CXyPanel::PressStepPreset(const SPress& p)
{
    if (p.Config.Function == KF_PREV_SRC_PRESET)
        ProcessPreviousSourcePresetKey(p.Config.Subpanel, p.Config.Argument);
    else
        ProcessNextSourcePresetKey(p.Config.Subpanel, p.Config.Argument);
}

// The mode belongs to the whole panel, so the key toggles it even without a valid subpanel; only
// clearing the text needs one. The text is dropped because the same buffer holds a source name in
// one mode and a destination name in the other.
void CXyPanel::PressDestinationMode(const SPress& p)
{
    DestScrollMode = false;
    PresetWindow.SrcDestMode = !PresetWindow.SrcDestMode;
    if (p.Config.Subpanel >= 0 && p.Config.Subpanel < PANEL_MAX_SUBPANELS)
        ClearText(p.Config.Subpanel);
    PresetWindow.ShowError = false;
}

void CXyPanel::PressScrollKey(const SPress& p)
{
    ProcessScrollKey(p.Config.Function == KF_DEST_SCROLL_KEY, p.Config.Argument, p.Config.Subpanel);
}

void CXyPanel::ProcessScrollKey(bool dest, int list, int subpanel)
{
    // Only ten lists exist: any other value is refused, never an index.
    if (list < 0 || list >= PANEL_SCROLL_LISTS || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS) {
        SetBuzzer();
        return;
    }
    const TSrcDest* entries = dest ? dest_scroll[list] : src_scroll[list];
    // Each list has one position, shared by all subpanels: a press for one subpanel moves the list
    // on for the others too.
    int& pos = dest ? dst_scroll_index[list] : src_scroll_index[list];
    if (pos < 0 || pos >= PANEL_SCROLL_ENTRIES)
        pos = 0;
    // Entries count from 1 and 0 ends the list. For a list 5, 9, 0 successive presses give the
    // numbers 4, 8 and 4 again.
    const TSrcDest entry = entries[pos];
    ++pos;
    // The bound is tested first, so a list with all eight entries filled wraps without reading
    // past its end.
    if (pos >= PANEL_SCROLL_ENTRIES || entries[pos] == 0)
        pos = 0;
    if (entry == 0)
        return;
    const int n = entry - 1;
    if (dest) {
        if (n >= NumDests())
            return;  // past the destinations: nothing, the position has moved on
        SubPanel[subpanel].Dest = static_cast<TSrcDest>(n);
        TellBuddy(subpanel);
        // Makes a typed-or-preset window show the chosen destination while in destination entry
        // mode, on models with scroll entry.
        DestScrollMode = true;
    } else {
        if (n >= NumSources())
            return;
        SubPanel[subpanel].PresetSource = static_cast<TSrcDest>(n);
    }
}

void CXyPanel::ProcessSourcePresetKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    const int n = src + PageOffset(subpanel, pri_menu_key, sec_menu_key, true);
    if (n >= 0 && n < NumSources()) {
        tSubPanel& s = SubPanel[subpanel];
        // Pressing the key of the source that is already preset takes the preset away again.
        s.PresetSource = s.PresetSource == n ? SRCDEST_NONE : static_cast<TSrcDest>(n);
    }
    // Done even when the source number was out of range. Text left behind would override this
    // preset at the next take, as ProcessTakeKey prefers typed text.
    ClearText(subpanel);
    PresetWindow.ShowError = false;
}

void CXyPanel::ProcessTakeKey(int subpanel, bool clearSrcOnTake, int destination, unsigned short levels)
{
    // Cleared before any early return, so a refused take never counts as having routed the preset.
    m_takeRoutedPreset = false;
    if (!CheckEnableKey() || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    // Comes before the destination and the lock are read, so the take works with what the subpanel
    // holds afterwards.
    FollowBuddy(subpanel);
    tSubPanel& s = SubPanel[subpanel];
    // Three cases: a number inside the table is used as it is, -1 means the subpanel's own
    // destination, and anything else ends the take.
    const int dest = destination >= 0 && destination < static_cast<int>(SC_MAX_DESTS) ? destination
                     : destination == -1                                              ? s.Dest
                                                                                      : -1;
    if (dest < 0)
        return;
    // A locked destination or subpanel sounds the buzzer and leaves typed text and preset
    // untouched, even for a take that would clear them.
    if (LocalDestLock[dest] || s.Lock) {
        SetBuzzer();
        return;
    }
    // Only levels that are both selected on the subpanel and asked for by the key are routed.
    // Levels 0, 1 and 2 selected (7) with a key for level 1 (2) leave 2. If nothing is left, no
    // route is set, but the search and the clearing below still happen.
    const TLevel lv = static_cast<TLevel>(s.Levels & levels);
    tXySubPanel& x = XySubPanel[subpanel];
    // Typed text wins over a preset chosen by key, and must match a name exactly. When it matches
    // nothing the old preset is lost as well, so the take cannot route a source the operator did
    // not type.
    if (x.KeyPressString[0] != '\0') {
        s.PresetSource = SrcDestSearch(x.KeyPressString, false, false, 0, true);
        if (s.PresetSource == SRCDEST_NONE) {
            PresetWindow.ShowError = true;
            m_failedTakeSearch = true;
        }
        if (clearSrcOnTake)
            ClearText(subpanel);
    }
    if (s.PresetSource >= NumSources())
        PresetWindow.ShowError = true;
    else if (lv != 0)
        m_takeRoutedPreset = SetRoute(s.PresetSource, static_cast<unsigned short>(dest), lv);
    // Has to follow SetRoute, which needs the preset. The preset goes whether or not a route was
    // set.
    if (clearSrcOnTake)
        s.PresetSource = SRCDEST_NONE;
}

// Turns the typed name into the subpanel's destination. The destination changes and the mode ends
// only on an exact match; after a failure the mode stays on with the text emptied, ready for
// another try.
void CXyPanel::ProcessDestTakeKey(int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tXySubPanel& x = XySubPanel[subpanel];
    if (x.KeyPressString[0] == '\0') {
        PresetWindow.ShowError = true;
        return;
    }
    const TSrcDest d = SrcDestSearch(x.KeyPressString, true, false, 0, true);
    ClearText(subpanel);
    if (d == SRCDEST_NONE) {
        PresetWindow.ShowError = true;
        return;
    }
    SubPanel[subpanel].Dest = d;
    TellBuddy(subpanel);
    PresetWindow.ShowError = false;
    PresetWindow.SrcDestMode = false;
}

// Lets a step key start from a name typed but not yet taken. It holds back in destination entry
// mode, where the text names a destination.
void CXyPanel::UsePresetString(int subpanel)
{
    tXySubPanel& x = XySubPanel[subpanel];
    if (!x.PresetKeysUsePresetString || PresetWindow.SrcDestMode || x.KeyPressString[0] == '\0')
        return;
    const TSrcDest s = SrcDestSearch(x.KeyPressString, false, false, 0, true);
    // A name that matches nothing leaves the preset as it was, but the text is cleared either way
    // so that the window can show the stepped preset.
    if (s != SRCDEST_NONE)
        SubPanel[subpanel].PresetSource = s;
    ClearText(subpanel);
}

// The preset a step starts from: the typed name's source, else the preset,
// else the previous preset, else the source routed now.
tSubPanel& CXyPanel::StartPresetStep(int subpanel)
{
    // Must come first: if the typed name gives a preset, the fallbacks below are skipped.
    UsePresetString(subpanel);
    PresetWindow.ShowError = false;
    tSubPanel& s = SubPanel[subpanel];
    if (s.PresetSource == SRCDEST_NONE) {
        if (s.LastPresetSource != SRCDEST_NONE) {
            s.PresetSource = s.LastPresetSource;
            // The remembered preset is used once; after another clear it is the stepped preset
            // that is remembered.
            s.LastPresetSource = SRCDEST_NONE;
        } else {
            // May still be SRCDEST_NONE, so both step functions handle that case themselves.
            s.PresetSource = GetCurrentSource(subpanel);
        }
    }
    return s;
}

// The limit counts from 1 and is the lowest source the key steps down to; 0 means none. With ten
// sources and no limit, source 0 wraps to 9. With limit 5 the floor is source 4, and a preset
// already there stays. Without any starting preset the floor itself is chosen.
void CXyPanel::ProcessPreviousSourcePresetKey(int subpanel, int limit)
{
    tSubPanel& s = StartPresetStep(subpanel);
    const int lower = limit == 0 ? 0 : limit - 1;
    if (s.PresetSource == SRCDEST_NONE)
        s.PresetSource = static_cast<TSrcDest>(lower);
    else if (s.PresetSource > lower)
        --s.PresetSource;
    else if (limit == 0)
        s.PresetSource = static_cast<TSrcDest>(NumSources() > 0 ? NumSources() - 1 : 0);
}

// Here the limit, counted from 1, is the highest source. With limit 5 the preset stops at source
// 4; with ten sources and no limit, source 9 wraps to 0. Without any starting preset source 0 is
// chosen.
void CXyPanel::ProcessNextSourcePresetKey(int subpanel, int limit)
{
    tSubPanel& s = StartPresetStep(subpanel);
    const int upper = limit != 0 ? limit - 1 : NumSources() > 0 ? NumSources() - 1 : 1;
    if (s.PresetSource != SRCDEST_NONE && s.PresetSource < upper)
        ++s.PresetSource;
    else if (s.PresetSource == SRCDEST_NONE || limit == 0)
        s.PresetSource = 0;
}

// Returns whether src is routed to the subpanel's destination on a selected level, and sets
// breakaway when that holds for some of those levels but not all. With levels 0, 1 and 2 selected
// and src on 0 and 1 only, three are considered and two routed, so the source lamp flashes.
bool CXyPanel::IsDestInBreakaway(unsigned short src, int subpanel, bool* breakaway)
{
    *breakaway = false;
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return false;
    const tSubPanel& s = SubPanel[subpanel];
    if (s.Levels == 0 || s.Dest >= NumDests())
        return false;
    // With breakaway display off, the first selected level valid for the destination decides
    // alone, and the lamp is plainly on or off.
    const bool lowestOnly = !m_bShowBreakaway && (s.FirstLevel & s.Levels) != 0;
    int considered = 0, routed = 0;
    for (int l = 0; l < 16; ++l) {
        // Levels on which the destination does not exist are not counted; otherwise a full route
        // would look like a breakaway.
        if (!HasLevel(s.Levels, l) || !NameTable->DestValidOnLevel(s.Dest, l))
            continue;
        ++considered;
        if (GetRoute(s.Dest, l) == src)
            ++routed;
        if (lowestOnly)
            break;
    }
    *breakaway = routed > 0 && routed < considered && m_bShowBreakaway;
    return routed > 0;
}

void CXyPanel::UpdateButton(int button)
{
    if (button < 0 || button >= PanelKeys)
        return;
    CButton& k = Button[button];
    if (k.GetButtonType() != BT_TALLY && k.GetButtonType() != BT_WINDOWTALLY)
        return;
    bool pri = false, sec = false;
    const CButtonConfig& cfg = KeyConfig(button, &pri, &sec);
    const int fn = cfg.Function;
    const int v = cfg.Argument;
    // Keys without a valid subpanel use the extra entry after the eight real ones, so SubPanel
    // must have at least nine.
    const int sp = cfg.Subpanel >= 0 && cfg.Subpanel < PANEL_MAX_SUBPANELS ? cfg.Subpanel : PANEL_NO_SUBPANEL;
    tSubPanel& s = SubPanel[sp];
    const bool onMenu = pri || sec;
    k.SetButtonFunction(fn);
    // Starts as the key's argument; on a menu page CheckForShifts can move it and set limit. A
    // number at or past limit keeps its lamp dark.
    int n = v;
    unsigned short limit = 0xFFFF;
    const bool sourceLike = fn == KF_SOURCE || fn == KF_SOURCE_PRESET || fn == KF_SRC_PRESET_DISPLAY;
    const bool destLike = fn == KF_DESTINATION || fn == KF_OUTPUT_MONITOR_1 || fn == KF_OUTPUT_MONITOR_2;
    bool shifted = false;
    if (onMenu && (sourceLike || destLike))
        shifted = CheckForShifts(pri, n, sp, limit, sourceLike);
    const bool pastPage = shifted && n >= limit;
    tButtonTally t = BT_TALLY_OFF;
    switch (fn) {
    case KF_PANEL_LOCK:
        t = GlobalPanelLock ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_LOCKS:
        t = LockLit(v, s) ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_LAST_MENU:
        t = LastPrimaryMenu == PrimaryMenu ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_SECONDARY_MENU:
        t = v == SecondaryMenu ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_PRIMARY_MENU:
        t = v == PrimaryMenu ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_SOURCE:
        if (n < NumSources() && !pastPage) {
            bool flash = false;
            if (IsDestInBreakaway(static_cast<unsigned short>(n), sp, &flash))
                t = flash ? BT_TALLY_FLASHING : BT_TALLY_ON;
        }
        break;
    case KF_DESTINATION:
        t = n == s.Dest && !pastPage ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_LEVEL:
        // Drawing a lit level key also records the lowest such level below 8 as a mask in
        // FirstLevel, which IsDestInBreakaway reads. Lit keys for levels 3 and 1 leave first 8 and
        // then 2.
        if (HasLevel(s.Levels, v)) {
            t = BT_TALLY_ON;
            if (v < 8 && (s.FirstLevel == 0 || (1u << v) < s.FirstLevel))
                s.FirstLevel = static_cast<TLevelIndex>(1u << v);
        }
        break;
    case KF_ENABLE:
        t = k.IsButtonDown() ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_SRC_SHIFT:
    case KF_DST_SHIFT:
        t = onMenu && PageOffset(sp, pri, sec, fn == KF_SRC_SHIFT) != 0 ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_SOURCE_PRESET:
    case KF_SRC_PRESET_DISPLAY:
        t = n == s.PresetSource && !pastPage ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_TAKE_LEVEL_PRESET:
        t = s.PresetSource != SRCDEST_NONE ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    case KF_OUTPUT_MONITOR_1:
    case KF_OUTPUT_MONITOR_2: {
        const TInput target =
            LocalRouter != nullptr ? LocalRouter->GetOutputMonitorDest(fn == KF_OUTPUT_MONITOR_1 ? 0 : 1) : INPUT_NONE;
        // The range test also protects the LocalRouter call after it: without a router target is
        // INPUT_NONE, which therefore must never be a valid destination number.
        if (target < SC_MAX_DESTS && n < NumDests() && !pastPage &&
            GetRoute(target, LocalRouter->GetOutputMonitorLevel(0)) == n)
            t = BT_TALLY_ON;
        break;
    }
    case KF_DESTINATION_MODE:
        t = PresetWindow.SrcDestMode ? BT_TALLY_ON : BT_TALLY_OFF;
        break;
    default:
        break;
    }
    k.SetTally(t);
}

// Writes at most eight characters and an empty string when there is no table or no name. The
// buffer must hold XY_WINDOW_TEXT + 1 bytes.
void CXyPanel::ShowName(char* out, eNameTableType type, int idx)
{
    const char* name = NameTable != nullptr ? NameTable->GetName(type, idx) : nullptr;
    snprintf(out, XY_WINDOW_TEXT + 1, "%.8s", name != nullptr ? name : "");
}

// The source routed to dest on the lowest of the levels valid for it; a
// destination of the local router's output monitor shows the monitored
// destination's name.
void CXyPanel::RoutedName(char* out, unsigned short dest, unsigned short levels)
{
    out[0] = '\0';
    if (dest >= SC_MAX_DESTS || levels == 0)
        return;
    const TSrcDest src = FindSourceByLevels(dest, levels);
    if (src == SRCDEST_NONE)
        return;
    // On an output monitor's destination the routed number is itself a destination number, so it
    // is looked up among the destination names.
    ShowName(out, IsDestOutputMonitor(dest) ? NAME_DESTINATION : NAME_SOURCE, src);
}

// Timed preset windows: a preset press shows the preset for 5 s, a take
// that routed it ends that early.
void CXyPanel::TimedPreset(int window, char* out, bool destination)
{
    tWindowDisplay& w = Window[window];
    tSubPanel& s = SubPanel[w.Subpanel];
    if (PresetWindow.PresetKeypress)
        w.WindowTimer.InitTimer(XY_PRESET_SHOW_MS);
    // Tested after the start above, so when both presses fall in one drawing the successful take
    // wins and the preset is not shown.
    if (PresetWindow.TakeKeypress && m_takeRoutedPreset)
        w.WindowTimer.KillTimer();
    const bool active = w.WindowTimer.IsTimerActive();
    if (m_failedTakeSearch) {
        snprintf(out, XY_WINDOW_TEXT + 1, "%s", "Srce???");
    } else if (active) {
        if (s.PresetSource != SRCDEST_NONE)
            ShowName(out, NAME_SOURCE, s.PresetSource);
    } else if (destination) {
        // A destination window drops the preset only in the drawing where its timer is found to
        // have run out or been ended.
        if (m_timerWasActive[window])
            s.PresetSource = SRCDEST_NONE;
        if (s.Dest < NumDests())
            ShowName(out, NAME_DESTINATION, s.Dest);
    } else {
        // A source window drops the preset in every drawing without a running timer, then shows
        // what is routed.
        s.PresetSource = SRCDEST_NONE;
        RoutedName(out, s.Dest, s.Levels);
    }
    m_timerWasActive[window] = active;
}

// Leaves out untouched when there is nothing to show, so the caller has to pass an empty string.
void CXyPanel::PresetName(char* out, const tSubPanel& s)
{
    if (m_failedTakeSearch)
        snprintf(out, XY_WINDOW_TEXT + 1, "%s", "Srce???");
    else if (s.PresetSource < NumSources())
        ShowName(out, NAME_SOURCE, s.PresetSource);
}

void CXyPanel::UpdateWindow(int window)
{
    if (window < 0 || window >= PanelWindows)
        return;
    tWindowDisplay& w = Window[window];
    char text[XY_WINDOW_TEXT + 1] = "";
    const int sp = w.Subpanel >= 0 && w.Subpanel < PANEL_MAX_SUBPANELS ? w.Subpanel : 0;
    tSubPanel& s = SubPanel[sp];
    const tXySubPanel& x = XySubPanel[sp];
    int type = w.Type;
    // Settles this type into a plain one before the switch. In destination entry mode it is the
    // scrolled destination or the typed text; otherwise typed text hides the preset. After a
    // failed take that cleared the text, it becomes the preset type and shows the error for one
    // drawing.
    if (type == XY_WINDOW_TYPED_OR_PRESET) {
        if (PresetWindow.SrcDestMode)
            type = PanelModel->ScrollDestinationEntry && DestScrollMode ? XY_WINDOW_DESTINATION : XY_WINDOW_TYPED_TEXT;
        else
            type = x.KeyPressString[0] != '\0' ? XY_WINDOW_TYPED_TEXT : XY_WINDOW_PRESET_SOURCE;
    }
    switch (type) {
    case XY_WINDOW_DESTINATION:
        if (s.Dest < NumDests())
            ShowName(text, NAME_DESTINATION, s.Dest);
        break;
    case XY_WINDOW_SOURCE:
        // On these models the window has its own destination, and its level mask is narrowed to
        // the levels selected on subpanel 0.
        if (PanelModel->OwnWindowDestinations) {
            if (w.Destination >= 0)
                RoutedName(text, static_cast<unsigned short>(w.Destination),
                           static_cast<unsigned short>(w.Level & SubPanel[0].Levels));
        } else {
            RoutedName(text, s.Dest, s.Levels);
        }
        break;
    case XY_WINDOW_PRESET_SOURCE:
        if (PanelModel->TimedPresetWindows)
            TimedPreset(window, text, false);
        else
            PresetName(text, s);
        break;
    case XY_WINDOW_LEVEL_SOURCE: {
        // Of the window's levels only those also selected on the subpanel count, and the lowest of
        // them is shown. If none is selected the window stays blank.
        const int level = FindFirstSetLevel(static_cast<unsigned short>(w.Level & s.Levels));
        if (level >= 0)
            RoutedName(text, s.Dest, static_cast<unsigned short>(1u << level));
        break;
    }
    case XY_WINDOW_TYPED_TEXT:
        // Unlike the one-drawing message of the preset types, this one stays until a key handler
        // clears ShowError.
        if (PresetWindow.ShowError)
            snprintf(text, sizeof text, "%s", PresetWindow.SrcDestMode ? "Dest???" : "Srce???");
        else
            snprintf(text, sizeof text, "%s", x.KeyPressString);
        break;
    case XY_WINDOW_PRESET_DESTINATION:
        if (PanelModel->TimedPresetWindows)
            TimedPreset(window, text, true);
        else if (s.Dest < NumDests())
            ShowName(text, NAME_DESTINATION, s.Dest);
        break;
    case XY_WINDOW_PRESET:
        PresetName(text, s);
        break;
    default:
        if (w.HasCustomText)
            snprintf(text, sizeof text, "%s", w.CustomText);
        break;
    }
    char padded[XY_WINDOW_TEXT + 1];
    // Left-aligns the text and fills or cuts it to exactly ten characters: "CAM 1" is stored with
    // five spaces after it.
    snprintf(padded, sizeof padded, "%-10.10s", text);
    Button[window].StoreText(padded);
}
