/*
 * Turns key events from a control panel into menu changes, destination choices, locks and routing
 * requests. BeginInit ties the panel to its model, host and name table, LoadPanelSettings fills
 * the menus and subpanels, and OnBringOnline resets the running state and sets up paging. A press
 * then passes from OnButtonEvent through ProcessButton and PressedKey to the handler for the key's
 * function. Sources and destinations are held in panel numbering, and the route and lock methods
 * convert them through the name table just before they call the host. Key events are dropped while
 * ValidPanel is false, which is how BeginInit leaves it.
 */
#include "panel/panel.h"

#include <string.h>

#include <initializer_list>

#include "common/base/trace.h"
#include "common/routing/router.h"
#include "panel/panel_model_table.h"
#include "platform_linux/platform_services.h"

// PanelClass starts as PANEL_CLASS_NONE and BeginInit compares the model's class with it, so it
// has to be set to the right class before BeginInit can accept a model of that class.
CPanel::CPanel()
    : BuddyPanelData(nullptr),
      dest_scroll{},
      src_scroll{},
      PanelId(0),
      PanelModel(nullptr),
      PanelClass(PANEL_CLASS_NONE),
      PanelType(PANEL_MODEL_NONE),
      PanelKeys(0),
      PanelWindows(0),
      ValidPanel(false),
      PrimaryMenu(0),
      LastPrimaryMenu(-1),
      SecondaryMenu(0),
      LastSecondaryMenu(-1),
      RedrawRequired(false),
      UpdateButtons(false),
      SubPanel{},
      PrimaryShift{},
      SecondaryShift{},
      GlobalPanelLock(false),
      StatusSaved(false),
      LearnMode(false),
      ByNumMode(false),
      LocalDestLock{},
      TallySalvoButton(-1),
      TallySalvoTime(0),
      m_bShowBreakaway(true),
      ConfigProvider(nullptr),
      ConfigHandle(nullptr),
      NameTable(nullptr),
      LocalRouter(nullptr),
      Parent(nullptr)
{
}

// Looks only in the built-in model table; a type that is not found there gives PANEL_CLASS_NONE.
ePanelClass CPanel::GetPanelTypeClass(ePanelType type)
{
    const SPanelModel* m = BuiltInPanelModels().Find(type);
    return m != nullptr ? m->Class : PANEL_CLASS_NONE;
}

// The members are stored before the arguments are checked, so after a false return the panel
// already holds the new id, model, host and name table. ValidPanel is false by then, which keeps
// key events away from the handlers.
bool CPanel::BeginInit(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
                       CNameTable* pNametable)
{
    PanelId = panelId;
    PanelModel = pModel;
    PanelType = pModel != nullptr ? pModel->Type : PANEL_MODEL_NONE;
    Parent = pParent;
    NameTable = pNametable;
    ValidPanel = false;
    LocalRouter = nullptr;
    BuddyPanelData = nullptr;
    if (pConfig == nullptr || pParent == nullptr || pNametable == nullptr)
        return false;
    if (pModel == nullptr || pModel->Class != PanelClass)
        return false;
    PanelKeys = pModel->Keys;
    PanelWindows = pModel->Windows;
    UpdateButtons = false;
    RedrawRequired = false;
    // Every key is first set to press-only, then the model's ranges override some of them. Where
    // ranges overlap, the later one wins.
    for (CButton& b : Button)
        b.Init(BT_PRESSONLY);
    // Ranges are cut to the board: one running from -1 to 3 sets keys 0 to 3, and one that runs
    // past the last key stops there.
    for (const SKeyRange& r : pModel->KeyTypes)
        for (int k = r.First >= 0 ? r.First : 0; k <= r.Last && k < BUTTON_BOARD_KEYS; ++k)
            Button[k].Init(r.Type);
    RequiresBuzzer();
    return true;
}

// Window ids count from 1 and keys from 0, so window 1 is key 0. Ids above the model's key count
// are dropped.
void CPanel::OnButtonEvent(int windowId, bool isPress)
{
    if (ValidPanel && windowId >= 1 && windowId <= PanelKeys)
        ProcessButton(windowId - 1, isPress);
}

// Without a model the id passes through unchanged, as it does in RemapButtonTally.
int CPanel::RemapButtonPress(int id) const
{
    return PanelModel != nullptr ? PanelModel->PressKey(id) : id;
}

int CPanel::RemapButtonTally(int id) const
{
    return PanelModel != nullptr ? PanelModel->TallyKey(id) : id;
}

// Defaults are written to all menus and subpanels before the configuration is looked at, so a null
// configuration or a missing entry leaves known values instead of those from an earlier load.
bool CPanel::LoadPanelSettings(CPanelConfig* pConfig)
{
    LocalRouter = Parent != nullptr ? Parent->PanelLocalRouter() : nullptr;
    for (tMenu& menu : Menus) {
        menu.PrimaryName[0] = '\0';
        menu.SecondaryName[0] = '\0';
        for (CButtonConfig& b : menu.Buttons)
            b.Init();
    }
    // The array has one entry more than there are subpanels. Subpanel i starts on destination i
    // with levels 0 to 7 (0x00FF), while the extra entry gets no level and no destination.
    for (int i = 0; i < PANEL_MAX_SUBPANELS + 1; ++i) {
        SubPanel[i].Levels = i < PANEL_MAX_SUBPANELS ? 0x00FF : 0;
        SubPanel[i].Dest = i < PANEL_MAX_SUBPANELS ? static_cast<TSrcDest>(i) : SRCDEST_NONE;
        SubPanel[i].Lock = false;
        SubPanel[i].PresetSource = SRCDEST_NONE;
        SubPanel[i].LastPresetSource = SRCDEST_NONE;
        SubPanel[i].FirstLevel = 0;
    }
    if (pConfig == nullptr)
        return false;
    // The first missing menu ends the loop, so later ones keep their defaults. The subpanel loop
    // below differs: it skips a missing entry and carries on.
    for (int m = 0; m < PANEL_MAX_MENUS; ++m) {
        const new_menu_t* src = pConfig->GetMenuSettings(m);
        if (src == nullptr)
            break;
        // The whole source field is copied and may lack a terminator, so byte 10 is then zeroed
        // and at most 10 characters count. The copy length follows the source field; widening that
        // field means widening the target as well.
        memcpy(Menus[m].PrimaryName, src->name, sizeof src->name);
        Menus[m].PrimaryName[10] = '\0';
        memcpy(Menus[m].SecondaryName, src->secName, sizeof src->secName);
        Menus[m].SecondaryName[10] = '\0';
        for (int k = 0; k < BUTTON_BOARD_KEYS; ++k) {
            // Positions without a key keep the defaults that Init gave them, whatever the
            // configuration holds there.
            if (PanelModel != nullptr && PanelModel->IsGap(k))
                continue;
            const menu_button_t& sb = src->button[k];
            CButtonConfig& b = Menus[m].Buttons[k];
            b.Function = sb.type;
            b.Argument = sb.value;
            // All out-of-range subpanel numbers are folded into one marker value, so later code
            // meets either a usable index or that marker.
            b.Subpanel = sb.subpanel >= 0 && sb.subpanel < PANEL_MAX_SUBPANELS ? sb.subpanel : PANEL_NO_SUBPANEL;
            if (sb.name[0] != '\0') {
                b.HasCustomLegend = true;
                memcpy(b.CustomLegend, sb.name, sizeof sb.name);
                b.CustomLegend[10] = '\0';
            }
            memcpy(b.KeyPressName, sb.data, sizeof sb.data);
            b.KeyPressName[10] = '\0';
            // Any property other than primary or secondary makes the key static, and KeyConfig
            // then reads it from menu 0.
            b.MenuType = sb.property == MENUTYPE_PRIMARY     ? MENUTYPE_PRIMARY
                         : sb.property == MENUTYPE_SECONDARY ? MENUTYPE_SECONDARY
                                                             : MENUTYPE_STATIC;
            b.KeyPressDigit = sb.character;
        }
    }
    for (int i = 0; i < PANEL_MAX_SUBPANELS; ++i) {
        const subpanel_t* s = pConfig->GetSubpanelSettings(i);
        if (s == nullptr)
            continue;
        SubPanel[i].Levels = static_cast<TLevel>(s->default_level);
        // Configured destinations count from 1, so 5 is stored as 4.
        SubPanel[i].Dest = static_cast<TSrcDest>(s->default_dest - 1);
        // Holds the lowest of levels 0 to 7 as a bit, not as a number: with Levels 0x000C the loop
        // stops at l = 2 and stores 4. It stays 0 when none of the eight is set.
        SubPanel[i].FirstLevel = 0;
        for (int l = 0; l < 8; ++l)
            if (HasLevel(SubPanel[i].Levels, l)) {
                SubPanel[i].FirstLevel = static_cast<TLevelIndex>(1u << l);
                break;
            }
    }
    Joystick.Init(this);
    for (int j = 0; j < PANEL_MAX_JOYSTICK; ++j) {
        const joystick_t* js = pConfig->GetJoystickSettings(j);
        // A mode the joystick does not know does nothing, as a disabled one.
        if (js != nullptr && (js->mode == JOYSTICK_MOMENTARY || js->mode == JOYSTICK_PERMINANT))
            Joystick.ConfigureButton(j, static_cast<eTJoystickMode>(js->mode), js->src, js->dest,
                                     static_cast<unsigned short>(js->level));
    }
    return true;
}

void CPanel::OnBringOnline()
{
    PrimaryMenu = 0;
    SecondaryMenu = 0;
    LastPrimaryMenu = -1;
    LastSecondaryMenu = -1;
    GlobalPanelLock = false;
    StatusSaved = LearnMode = ByNumMode = false;
    for (bool& l : LocalDestLock)
        l = false;
    // Only the locks and presets are cleared. Dest and Levels are kept, so the panel comes back on
    // the destination and levels it had.
    for (tSubPanel& s : SubPanel) {
        s.Lock = false;
        s.PresetSource = SRCDEST_NONE;
        s.LastPresetSource = SRCDEST_NONE;
    }
    TallySalvoButton = -1;
    // Going through ProcessMenuKey, and not just setting the menu numbers, also rebuilds the
    // paging data and asks for a redraw. It copies the current menu into the last one, so both
    // last-menu values end up as 0.
    ProcessMenuKey(KF_PRIMARY_MENU, 0);
    ProcessMenuKey(KF_SECONDARY_MENU, 0);
    // Publishes this panel's destination and levels, so that the first source key does not pull
    // older buddy values over them.
    TellBuddy(0);
}

// Menu 0 alone decides whether a key is static, primary or secondary; the type stored in other
// menus is not consulted. A current menu number out of range falls back to menu 0 with the flags
// still set. The button index is not checked here, so callers must keep it on the board.
const CButtonConfig& CPanel::KeyConfig(int button, bool* pri_menu_key, bool* sec_menu_key) const
{
    const tMenuType kind = Menus[0].Buttons[button].MenuType;
    *pri_menu_key = kind == MENUTYPE_PRIMARY;
    *sec_menu_key = kind == MENUTYPE_SECONDARY;
    if (*pri_menu_key && PrimaryMenu >= 0 && PrimaryMenu < PANEL_MAX_MENUS)
        return Menus[PrimaryMenu].Buttons[button];
    if (*sec_menu_key && SecondaryMenu >= 0 && SecondaryMenu < PANEL_MAX_MENUS)
        return Menus[SecondaryMenu].Buttons[button];
    return Menus[0].Buttons[button];
}

// Without a name table the three counts are 0, which makes the source and destination handlers
// turn down any index from 0 up.
int CPanel::NumSources() const
{
    return NameTable != nullptr ? NameTable->GetMaxSource() : 0;
}

int CPanel::NumDests() const
{
    return NameTable != nullptr ? NameTable->GetMaxDest() : 0;
}

int CPanel::NumLevels() const
{
    return NameTable != nullptr ? NameTable->GetMaxLevel() : 0;
}

// Static keys do not page and get 0; if both flags were set, primary would win. A primary source
// key with argument 3 on a page with SourceShift 8 stands for source 11.
int CPanel::PageOffset(int subpanel, bool pri, bool sec, bool source) const
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS || (!pri && !sec))
        return 0;
    const tShift& s = pri ? PrimaryShift[subpanel] : SecondaryShift[subpanel];
    return source ? s.SourceShift : s.DestShift;
}

// Only subpanel 0 is shared with a buddy. An out-of-range destination from the buddy is ignored
// and the present one kept, but its levels are taken over in either case.
void CPanel::FollowBuddy(int subpanel)
{
    if (subpanel != 0 || BuddyPanelData == nullptr)
        return;
    if (BuddyPanelData->dest < SC_MAX_DESTS)
        SubPanel[0].Dest = BuddyPanelData->dest;
    SubPanel[0].Levels = static_cast<TLevel>(BuddyPanelData->level);
}

// The counterpart of FollowBuddy. It has to follow each change to subpanel 0's destination, or the
// next source key would fetch the old destination back from the shared data.
void CPanel::TellBuddy(int subpanel)
{
    if (subpanel != 0 || BuddyPanelData == nullptr)
        return;
    BuddyPanelData->dest = SubPanel[0].Dest;
    BuddyPanelData->level = SubPanel[0].Levels;
}

// Returns the key's settings only for a press that may act; null means a release or a refused
// press. On a release the two flags are left untouched, so callers must initialise them.
const CButtonConfig* CPanel::PressedKey(int key, bool down, bool* pri, bool* sec)
{
    // The key state is recorded before the lock check and for releases too, because CheckEnableKey
    // depends on knowing which keys are held.
    Button[key].SetButtonDown(down);
    if (!down)
        return nullptr;
    const CButtonConfig& cfg = KeyConfig(key, pri, sec);
    // The panel lock key is let through, since a locked panel could otherwise not be unlocked from
    // its own keys.
    if (GlobalPanelLock && cfg.Function != KF_PANEL_LOCK) {
        SetBuzzer();
        return nullptr;
    }
    return &cfg;
}

void CPanel::ProcessButton(int button, bool down)
{
    if (!ValidPanel || button < 0 || button >= BUTTON_BOARD_KEYS)
        return;
    bool pri = false, sec = false;
    const CButtonConfig* pressed = PressedKey(button, down, &pri, &sec);
    if (pressed == nullptr)
        return;
    const CButtonConfig& cfg = *pressed;
    const int value = cfg.Argument;
    const int sp = cfg.Subpanel;
    switch (cfg.Function) {
    // A key with no function buzzes, while a function without a case, such as KF_ENABLE, passes
    // silently. An enable key works by being held, not by being pressed.
    case KF_NONE:
        SetBuzzer();
        break;
    // Type 4 is handled before the subpanel is looked at, so this key works without one.
    case KF_PANEL_LOCK:
        ProcessLockKey(4, sp);
        break;
    // ProcessMenuKey swaps the two numbers, so repeated presses alternate: with menu 5 shown and 2
    // before it, one press shows 2 and the next shows 5.
    case KF_LAST_MENU:
        if (LastPrimaryMenu >= 0)
            ProcessMenuKey(KF_PRIMARY_MENU, LastPrimaryMenu);
        break;
    case KF_SECONDARY_MENU:
    case KF_PRIMARY_MENU:
        ProcessMenuKey(cfg.Function, value);
        break;
    case KF_SOURCE:
        ProcessSourceKey(value, sp, pri, sec);
        break;
    case KF_DESTINATION:
        ProcessDestKey(value, sp, pri, sec);
        break;
    case KF_LEVEL:
        ProcessLevelKey(value, sp);
        break;
    case KF_LOCKS:
        ProcessLockKey(value, sp);
        break;
    case KF_SRC_SCROLL_UP:
    case KF_DST_SCROLL_UP:
    case KF_SRC_SCROLL_DOWN:
    case KF_DST_SCROLL_DOWN:
        ProcessShiftKey(cfg.Function, sp, pri, sec);
        break;
    case KF_SYSTEM_SALVO:
        ProcessSalvoKey(value, button);
        break;
    case KF_SRC_SHIFT:
    case KF_DST_SHIFT:
        ProcessOffset(sp, value, pri, sec, cfg.Function == KF_SRC_SHIFT);
        break;
    case KF_PREV_DEST:
        ProcessPreviousDestKey(sp, value);
        break;
    case KF_NEXT_DEST:
        ProcessNextDestKey(sp, value);
        break;
    case KF_OUTPUT_MONITOR_1:
    case KF_OUTPUT_MONITOR_2:
        ProcessOutputMonitorKey(cfg.Function == KF_OUTPUT_MONITOR_1 ? 0 : 1, value, sp, pri, sec);
        break;
    // Both flags are passed as false, so no page offset is added and the argument is the
    // destination itself.
    case KF_DEST_SRC_DISPLAY:
        ProcessDestKey(value, sp, false, false);
        break;
    default:
        break;
    }
}

// A menu number out of range changes neither menu but still resets the paging. A change of one
// menu also returns the pages of the other to their start, because both are rebuilt together.
void CPanel::ProcessMenuKey(int key_use, int menu_num)
{
    if (key_use == KF_PRIMARY_MENU && menu_num >= 0 && menu_num < PANEL_MAX_MENUS) {
        LastPrimaryMenu = PrimaryMenu;
        PrimaryMenu = menu_num;
    } else if (key_use == KF_SECONDARY_MENU && menu_num >= 0 && menu_num < PANEL_MAX_MENUS) {
        LastSecondaryMenu = SecondaryMenu;
        SecondaryMenu = menu_num;
    }
    InitialiseMenuSettings();
}

// Counts the source and destination keys on each subpanel's current primary and secondary menus.
// The counts become the step of the scroll keys: eight primary source keys for sources 0 to 7 give
// NumSources 8 and FirstSource 0. Static keys are left out because they do not page.
void CPanel::InitialiseMenuSettings()
{
    const int lastSource = NumSources() > 0 ? NumSources() - 1 : 0;
    const int lastDest = NumDests() > 0 ? NumDests() - 1 : 0;
    for (int sp = 0; sp < PANEL_MAX_SUBPANELS; ++sp) {
        for (tShift* s : {&PrimaryShift[sp], &SecondaryShift[sp]}) {
            s->SourceShift = s->NumSources = 0;
            // Starts above any real source number, so the first key counted always lowers it.
            s->FirstSource = 0xFFFF;
            s->LastSource = lastSource;
            s->DestShift = s->NumDests = 0;
            s->FirstDest = 0xFFFF;
            s->LastDest = lastDest;
        }
    }
    for (int k = 0; k < PanelKeys && k < BUTTON_BOARD_KEYS; ++k) {
        bool pri = false, sec = false;
        const CButtonConfig& b = KeyConfig(k, &pri, &sec);
        if (!pri && !sec)
            continue;
        const int sp = b.Subpanel;
        if (sp < 0 || sp >= PANEL_MAX_SUBPANELS)
            continue;
        tShift& s = pri ? PrimaryShift[sp] : SecondaryShift[sp];
        const int v = b.Argument;
        switch (b.Function) {
        case KF_SOURCE:
        case KF_SOURCE_PRESET:
            if (b.Argument < SC_MAX_SOURCES) {
                ++s.NumSources;
                if (v < s.FirstSource)
                    s.FirstSource = v;
            }
            break;
        case KF_DESTINATION:
        case KF_OUTPUT_MONITOR_1:
        case KF_OUTPUT_MONITOR_2:
        case KF_DEST_SRC_TAKE:
        case KF_DEST_SRC_TAKE_CLR:
            if (b.Argument < SC_MAX_DESTS) {
                ++s.NumDests;
                if (v < s.FirstDest)
                    s.FirstDest = v;
                if (s.LastDest < s.FirstDest)
                    s.LastDest = s.NumDests;
            }
            break;
        // A nonzero argument on a scroll-down key sets the limit at which ProcessShiftKey returns
        // to the first page.
        case KF_SRC_SCROLL_DOWN:
            if (b.Argument < SC_MAX_SOURCES)
                s.LastSource = v != 0 ? v : NumSources();
            break;
        case KF_DST_SCROLL_DOWN:
            if (b.Argument < SC_MAX_DESTS)
                s.LastDest = v != 0 ? v : NumDests();
            break;
        default:
            break;
        }
    }
    RedrawRequired = true;
}

// Every enable key on the current menus must be held; with two of them, holding one is not enough.
// A panel without an enable key passes at once.
bool CPanel::CheckEnableKey()
{
    bool any = false;
    for (int k = 0; k < PanelKeys && k < BUTTON_BOARD_KEYS; ++k) {
        bool pri = false, sec = false;
        if (KeyConfig(k, &pri, &sec).Function != KF_ENABLE)
            continue;
        any = true;
        if (!Button[k].IsButtonDown())
            return false;
    }
    (void)any;
    return true;
}

// Gathers what blocks a take: the subpanel's lock, an enable key not held and a local lock on the
// destination. The subpanel index is used unchecked, so callers test its range first.
bool CPanel::MayTake(int subpanel, int dest)
{
    if (SubPanel[subpanel].Lock || !CheckEnableKey())
        return false;
    return !IsLocallyLocked(dest);
}

// Types 0, 1 and 2 light for the subpanel lock; 1 adds the local destination lock and 2 the lock
// reported by the host. Type 4 shows the panel lock alone, which also lights the other three. Type
// 3 and anything above 4 stay dark. A failed GetLock counts as not locked.
bool CPanel::LockLit(int type, const tSubPanel& s)
{
    bool on = GlobalPanelLock;
    if (type <= 2)
        on = on || s.Lock;
    if (type == 1)
        on = on || IsLocallyLocked(s.Dest);
    if (type == 2) {
        eDestLock state = LOCK_DISABLED;
        on = on || (GetLock(s.Dest, &state) && state != LOCK_DISABLED);
    }
    if (type == 3 || type > 4)
        on = false;
    return on;
}

void CPanel::ProcessSourceKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    // Done before the lock check, so that the check and the take both use the destination the
    // buddy chose last.
    FollowBuddy(subpanel);
    tSubPanel& s = SubPanel[subpanel];
    if (!MayTake(subpanel, s.Dest)) {
        SetBuzzer();
        return;
    }
    const int source = src + PageOffset(subpanel, pri_menu_key, sec_menu_key, true);
    // A source beyond the table or a subpanel with no level selected is ignored without a buzz;
    // the buzzer is kept for refusals by MayTake.
    if (source >= NumSources() || s.Levels == 0)
        return;
    SetRoute(static_cast<unsigned short>(source), s.Dest, s.Levels);
}

// Only the subpanel's own lock stops this. Enable keys and destination locks are not consulted, as
// selecting a destination moves no route.
void CPanel::ProcessDestKey(int dst, int sPanel, bool pri_menu_key, bool sec_menu_key)
{
    if (sPanel < 0 || sPanel >= PANEL_MAX_SUBPANELS)
        return;
    if (SubPanel[sPanel].Lock) {
        SetBuzzer();
        return;
    }
    const int d = dst + PageOffset(sPanel, pri_menu_key, sec_menu_key, false);
    if (d < 0 || d >= NumDests())
        return;
    SubPanel[sPanel].Dest = static_cast<TSrcDest>(d);
    TellBuddy(sPanel);
}

void CPanel::ProcessLevelKey(int level, int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS || level < 0 || level >= 16)
        return;
    // Toggles one level: with Levels 0x0003, level 1 gives 0x0001. The mask may reach 0, and
    // source keys then do nothing.
    SubPanel[subpanel].Levels = static_cast<TLevel>(SubPanel[subpanel].Levels ^ (1u << level));
    if (subpanel == 0 && BuddyPanelData != nullptr)
        BuddyPanelData->level = SubPanel[0].Levels;
}

void CPanel::ProcessLockKey(int type, int subpanel)
{
    if (type == 4) {
        GlobalPanelLock = !GlobalPanelLock;
        return;
    }
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tSubPanel& s = SubPanel[subpanel];
    switch (type) {
    case 0:
        s.Lock = !s.Lock;
        break;
    case 1:
        if (s.Dest < SC_MAX_DESTS)
            LocalDestLock[s.Dest] = !LocalDestLock[s.Dest];
        break;
    case 2: {
        // If GetLock fails for lack of a destination, name table or host, the state stays disabled
        // and an enable is tried. SetLock refuses on the same conditions, so the panel buzzes.
        eDestLock state = LOCK_DISABLED;
        GetLock(s.Dest, &state);
        if (!SetLock(s.Dest, state != LOCK_DISABLED ? LOCK_DISABLED : LOCK_ENABLED))
            SetBuzzer();
        break;
    }
    default:
        break;
    }
}

void CPanel::ProcessShiftKey(int key_type, int subpanel, bool pri_menu_key, bool sec_menu_key)
{
    if ((!pri_menu_key && !sec_menu_key) || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tShift& s = pri_menu_key ? PrimaryShift[subpanel] : SecondaryShift[subpanel];
    switch (key_type) {
    // With eight source keys, FirstSource 0 and LastSource 19, the shift goes 0, 8, 16 and then
    // back to 0, because 24 is not below 19.
    case KF_SRC_SCROLL_DOWN:
        if (s.NumSources > 0)
            s.SourceShift = s.SourceShift + s.NumSources < s.LastSource - s.FirstSource ? s.SourceShift + s.NumSources : 0;
        break;
    // Scrolling up stops at the first page and does not wrap: 16 becomes 8, then 0, and stays
    // there.
    case KF_SRC_SCROLL_UP:
        if (s.NumSources > 0)
            s.SourceShift = s.SourceShift > s.NumSources ? s.SourceShift - s.NumSources : 0;
        break;
    case KF_DST_SCROLL_DOWN:
        if (s.NumDests > 0)
            s.DestShift = s.DestShift + s.NumDests < s.LastDest - s.FirstDest ? s.DestShift + s.NumDests : 0;
        break;
    case KF_DST_SCROLL_UP:
        if (s.NumDests > 0)
            s.DestShift = s.DestShift > s.NumDests ? s.DestShift - s.NumDests : 0;
        break;
    default:
        break;
    }
}

// Switches between the start and one fixed offset: with shift 16, presses give 16, 0, 16. If
// scrolling has already moved the page to 8, the next press returns it to 0. Without a counted key
// of that kind on the page nothing happens.
void CPanel::ProcessOffset(int subpanel, int shift, bool pri_menu_key, bool sec_menu_key, bool source)
{
    if ((!pri_menu_key && !sec_menu_key) || subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tShift& s = pri_menu_key ? PrimaryShift[subpanel] : SecondaryShift[subpanel];
    if (source && s.NumSources > 0)
        s.SourceShift = s.SourceShift == 0 ? shift : 0;
    else if (!source && s.NumDests > 0)
        s.DestShift = s.DestShift == 0 ? shift : 0;
}

void CPanel::ProcessPreviousDestKey(int subpanel, int limit)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tSubPanel& s = SubPanel[subpanel];
    if (s.Lock) {
        SetBuzzer();
        return;
    }
    // The limit is the lowest destination counted from 1, and 0 means none. With limit 5 the
    // destination stops at index 4; with limit 0 it goes from index 0 to the last one.
    const int lower = limit == 0 ? 0 : limit - 1;
    if (s.Dest > lower)
        --s.Dest;
    else if (limit == 0)
        s.Dest = static_cast<TSrcDest>(NumDests() > 0 ? NumDests() - 1 : 0);
    TellBuddy(subpanel);
}

void CPanel::ProcessNextDestKey(int subpanel, int limit)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return;
    tSubPanel& s = SubPanel[subpanel];
    if (s.Lock) {
        SetBuzzer();
        return;
    }
    // Here the limit is the highest destination, again counted from 1. Limit 8 stops at index 7,
    // while limit 0 with 16 destinations steps from 15 back to 0.
    const int upper = limit != 0 ? limit - 1 : NumDests() > 0 ? NumDests() - 1 : 1;
    if (s.Dest < upper)
        ++s.Dest;
    else if (limit == 0)
        s.Dest = 0;
    TellBuddy(subpanel);
}

void CPanel::ProcessOutputMonitorKey(int op_mon, int src, int subpanel, bool pri_menu_key, bool sec_menu_key)
{
    if (LocalRouter == nullptr) {
        SetBuzzer();
        return;
    }
    const TInput target = LocalRouter->GetOutputMonitorDest(static_cast<unsigned>(op_mon));
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS || target > 63)
        return;
    // The local lock is checked on the monitor's destination, not on the one selected on the
    // subpanel, which stays selected. The subpanel still supplies its own lock and the levels.
    if (!MayTake(subpanel, target)) {
        SetBuzzer();
        return;
    }
    // InitialiseMenuSettings counts monitor keys among the destination keys, so they page with the
    // destination shift.
    const int n = src + PageOffset(subpanel, pri_menu_key, sec_menu_key, false);
    if (n >= NumDests() || SubPanel[subpanel].Levels == 0)
        return;
    SetRoute(static_cast<unsigned short>(n), target, SubPanel[subpanel].Levels);
}

void CPanel::ProcessSalvoKey(int salvo, int button)
{
    if (!CheckEnableKey()) {
        SetBuzzer();
        return;
    }
    // The tally fields change only when the host accepts the salvo, so a refused one leaves the
    // earlier tally in place.
    if (SetSalvo(salvo)) {
        TallySalvoButton = button;
        TallySalvoTime = CPlatformServices::GetTimeNow();
    }
}

// Converts in both directions: the panel destination becomes a system one for the host, and the
// system source that comes back becomes a panel source. If system source 10 is panel source 3, a
// host answer of 10 is returned as 3.
TSrcDest CPanel::GetRoute(unsigned short dest, int level)
{
    if (dest >= SC_MAX_DESTS || Parent == nullptr || NameTable == nullptr || level < 0 || level >= 16)
        return SRCDEST_NONE;
    const TSrcDest sysDest = NameTable->GetSystemIndex(NAME_DESTINATION, dest);
    const TSrcDest s = Parent->PanelRoute(sysDest, level);
    if (s >= SC_MAX_SOURCES)
        return SRCDEST_NONE;
    return NameTable->GetPanelIndex(NAME_SOURCE, s);
}

bool CPanel::SetRoute(unsigned short src, unsigned short dest, unsigned short levels)
{
    if (src >= SC_MAX_SOURCES || dest >= SC_MAX_DESTS || NameTable == nullptr || Parent == nullptr)
        return false;
    // Keeps only the levels on which both ends exist. Asking for 0x0007 with a destination mask of
    // 0x0003 and a source mask of 0x0006 leaves 0x0002. The test uses panel indexes, as the masks
    // are stored by them, so it has to come before the remapping.
    TLevel valid = 0;
    for (int l = 0; l < 16; ++l)
        if (HasLevel(levels, l) && NameTable->DestValidOnLevel(dest, l) && NameTable->SrceValidOnLevel(src, l))
            valid = static_cast<TLevel>(valid | (1u << l));
    if (valid == 0)
        return false;
    const TSrcDest sysSrc = NameTable->GetSystemIndex(NAME_SOURCE, src);
    const TSrcDest sysDest = NameTable->GetSystemIndex(NAME_DESTINATION, dest);
    SC_TRACE(TRACE_TAKE, "PANEL_XPT: Panel %x DST %d SRC %d L%x remapped to DST %d SRC %d L%x\n", PanelId, dest + 1,
             src + 1, valid, sysDest + 1, sysSrc + 1, valid);
    return Parent->PanelTake(sysSrc, sysDest, valid);
}

bool CPanel::SetSalvo(int salvo)
{
    return Parent != nullptr && Parent->PanelSalvo(salvo);
}

// Locks are requested by system number, so panels that number a destination differently still
// address the same one.
bool CPanel::SetLock(unsigned short dest, eDestLock state)
{
    if (dest >= SC_MAX_DESTS || NameTable == nullptr || Parent == nullptr)
        return false;
    return Parent->PanelLock(NameTable->GetSystemIndex(NAME_DESTINATION, dest), state);
}

// An early false return leaves the state unwritten, so callers set it to LOCK_DISABLED beforehand.
bool CPanel::GetLock(unsigned short dest, eDestLock* state)
{
    if (dest >= SC_MAX_DESTS || NameTable == nullptr || Parent == nullptr || state == nullptr)
        return false;
    return Parent->PanelLockState(NameTable->GetSystemIndex(NAME_DESTINATION, dest), state);
}

bool CPanel::IsDestOutputMonitor(unsigned short dest)
{
    if (LocalRouter == nullptr || dest >= SC_MAX_DESTS || NameTable == nullptr)
        return false;
    return LocalRouter->IsDestOutputMonitor(NameTable->GetSystemIndex(NAME_DESTINATION, dest));
}

TSrcDest CPanel::FindSource(unsigned short dst, int subpanel)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS || dst >= SC_MAX_DESTS || SubPanel[subpanel].Levels == 0)
        return SRCDEST_NONE;
    return FindSourceByLevels(dst, SubPanel[subpanel].Levels);
}

// Reports the route on the lowest requested level where the destination exists and looks no
// further, even if that level has no source. For levels 0x0006 and a destination valid only on
// level 2, it is level 2's route.
TSrcDest CPanel::FindSourceByLevels(unsigned short dst, unsigned short levels)
{
    if (dst >= SC_MAX_DESTS || NameTable == nullptr)
        return SRCDEST_NONE;
    for (int l = 0; l < 16; ++l)
        if (HasLevel(levels, l) && NameTable->DestValidOnLevel(dst, l))
            return GetRoute(dst, l);
    return SRCDEST_NONE;
}

// Gives the number of the lowest set bit, 2 for 0x000C, and -1 when no level is set.
int CPanel::FindFirstSetLevel(unsigned short val)
{
    for (int l = 0; l < 16; ++l)
        if (HasLevel(val, l))
            return l;
    return -1;
}

// Changes key_num and scroll_limit only when it returns true, so an unshifted page leaves the
// caller's values alone. With SourceShift 8 and LastSource 19, key number 3 becomes 11 and the
// limit 20, one past the last source.
bool CPanel::CheckForShifts(bool pri_flex_key, int& key_num, int subpanel, unsigned short& scroll_limit, bool source)
{
    if (subpanel < 0 || subpanel >= PANEL_MAX_SUBPANELS)
        return false;
    const tShift& s = pri_flex_key ? PrimaryShift[subpanel] : SecondaryShift[subpanel];
    const int offset = source ? s.SourceShift : s.DestShift;
    if (offset == 0)
        return false;
    key_num += offset;
    scroll_limit = static_cast<unsigned short>((source ? s.LastSource : s.LastDest) + 1);
    return true;
}
