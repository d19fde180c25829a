// The logic of one hosted panel, run on the card: selection state (menus,
// subpanels with destination, levels and preset, key pages, locks) and the
// turning of key presses into route, lock and salvo requests, which enter
// the system through its host (IPanelHost, the hosted-panel protocol)
// exactly as if the panel had sent them. CLcdPanel and CXyPanel draw the
// keys.
//
// Owned by: CDumbPanelManager's pool; lent to the hosted-panel protocol for
//           one online period of one bus address.
// Threads:  the hosted-panel protocol's thread, under that protocol's lock;
//           route and lock state are read through the host from the route
//           table, which locks itself.
// Numbers:  the panel works in panel indexes (0..63); its name table turns
//           them into system indexes.
// Models:   Init is handed the model's line of a model table
//           (panel_model_table.h); everything that differs between models
//           is read from it.
#pragma once

#include "common/base/linked_list.h"
#include "common/base/sc_types.h"
#include "panel/button.h"
#include "panel/joystick.h"
#include "panel/name_table.h"
#include "panel/panel_config.h"
#include "panel/panel_host.h"
#include "panel/panel_model_table.h"
#include "panel/panel_types.h"
#include "platform_linux/platform_services.h"

class CRouter;

struct tSubPanel {
    TLevel Levels;
    TSrcDest Dest;
    bool Lock;
    TSrcDest PresetSource;  // SRCDEST_NONE: none
    TSrcDest LastPresetSource;
    TLevelIndex FirstLevel;  // bit of the lowest selected level 0..7, 0 none
};

struct tShift {
    int SourceShift;
    int NumSources;
    int FirstSource;
    int LastSource;
    int DestShift;
    int NumDests;
    int FirstDest;
    int LastDest;
};

struct tMenu {
    char PrimaryName[11];
    char SecondaryName[11];
    CButtonConfig Buttons[BUTTON_BOARD_KEYS];
};

struct buddypanel_t {
    uint16_t dest;
    uint32_t level;
};

const int SALVO_TALLY_MS = 1000;

class CPanel : public CButtonBoard, public CLinkItem, public IJoystickRoutes {
public:
    CPanel();

    // The class of a model of the card's table.
    static ePanelClass GetPanelTypeClass(ePanelType type);

    void OnButtonEvent(int windowId, bool isPress) override;
    // Fails without a model, or for one of another class.
    virtual bool Init(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
                      CNameTable* pNametable) = 0;
    virtual void OnBringOnline();
    virtual void UpdatePanel() = 0;
    // A key shown for a time (a salvo's lamp) is due to change now, though
    // nothing it shows has: the panel wants drawing.
    virtual bool TimedChangeDue() const { return false; }
    virtual bool LoadPanelSettings(CPanelConfig* pConfig);
    virtual void ProcessButton(int button, bool down);

    bool IsPanelValid() const { return ValidPanel; }
    ePanelClass GetPanelClass() const { return PanelClass; }
    ePanelType GetPanelType() const { return PanelType; }
    const SPanelModel* GetPanelModel() const { return PanelModel; }
    int GetPanelId() const { return PanelId; }
    int GetPanelKeys() const { return PanelKeys; }
    CNameTable* GetPanelNametable() const { return NameTable; }
    void SetBreakaway(bool show) { m_bShowBreakaway = show; }
    bool GetBreakaway() const { return m_bShowBreakaway; }
    void ProcessJoystick(unsigned char val) { Joystick.ProcessJoystickValue(val); }
    void SetBuddyPanelData(buddypanel_t* pData) { BuddyPanelData = pData; }
    buddypanel_t* GetBuddyPanelData() const { return BuddyPanelData; }

    int RemapButtonPress(int id) const;
    int RemapButtonTally(int id) const;

    TSrcDest GetRoute(unsigned short dest, int level) final;
    bool SetRoute(unsigned short src, unsigned short dest, unsigned short levels) final;
    bool SetSalvo(int salvo);
    bool SetLock(unsigned short dest, eDestLock state);
    bool GetLock(unsigned short dest, eDestLock* state);
    bool IsDestOutputMonitor(unsigned short dest);
    TSrcDest FindSource(unsigned short dst, int subpanel);
    TSrcDest FindSourceByLevels(unsigned short dst, unsigned short levels);
    static int FindFirstSetLevel(unsigned short val);
    bool CheckForShifts(bool pri_flex_key, int& key_num, int subpanel, unsigned short& scroll_limit, bool source);
    bool CheckEnableKey();

    // State for tests and tools.
    const tSubPanel& GetSubPanel(int i) const { return SubPanel[i]; }
    const tShift& GetPrimaryShift(int i) const { return PrimaryShift[i]; }
    int GetPrimaryMenu() const { return PrimaryMenu; }
    int GetSecondaryMenu() const { return SecondaryMenu; }
    bool IsPanelLocked() const { return GlobalPanelLock; }
    bool IsLocallyLocked(int dest) const { return IsDest(dest) && LocalDestLock[dest]; }
    const tMenu& GetMenu(int i) const { return Menus[i]; }
    const CJoystick& GetJoystick() const { return Joystick; }

protected:
    // Whether a panel index names a destination a panel can have.
    static bool IsDest(int dest) { return dest >= 0 && dest < static_cast<int>(SC_MAX_DESTS); }
    // The definition a key uses now, with the flags telling its menu kind.
    const CButtonConfig& KeyConfig(int button, bool* pri_menu_key, bool* sec_menu_key) const;
    // Records a key's press or release; the definition a press acts on, or
    // null for a release and for a press the panel lock refuses (buzzer).
    const CButtonConfig* PressedKey(int key, bool down, bool* pri_menu_key, bool* sec_menu_key);
    int NumSources() const;
    int NumDests() const;
    int NumLevels() const;
    int PageOffset(int subpanel, bool pri, bool sec, bool source) const;
    void FollowBuddy(int subpanel);
    void TellBuddy(int subpanel);

    void ProcessMenuKey(int key_use, int menu_num);
    void InitialiseMenuSettings();
    void ProcessSourceKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessDestKey(int dst, int sPanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessLevelKey(int level, int subpanel);
    void ProcessLockKey(int type, int subpanel);
    void ProcessShiftKey(int key_type, int subpanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessOffset(int subpanel, int shift, bool pri_menu_key, bool sec_menu_key, bool source);
    void ProcessPreviousDestKey(int subpanel, int limit);
    void ProcessNextDestKey(int subpanel, int limit);
    void ProcessOutputMonitorKey(int op_mon, int src, int subpanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessSalvoKey(int salvo, int button);
    // Whether a subpanel may take to dest now (lock, enable and local lock).
    bool MayTake(int subpanel, int dest);
    // Whether a Locks key of the type (Panel Lock: 4) is lit for the subpanel.
    bool LockLit(int type, const tSubPanel& s);
    // Records what the subclass's Init receives and sets up the model's
    // keys; false when it cannot serve.
    bool BeginInit(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
                   CNameTable* pNametable);

    buddypanel_t* BuddyPanelData;
    TSrcDest dest_scroll[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES];
    TSrcDest src_scroll[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES];
    int PanelId;
    const SPanelModel* PanelModel;  // its line of the model table
    etPanelClass PanelClass;
    etPanelType PanelType;
    int PanelKeys;
    int PanelWindows;
    bool ValidPanel;
    tMenu Menus[PANEL_MAX_MENUS];
    int PrimaryMenu;
    int LastPrimaryMenu;
    int SecondaryMenu;
    int LastSecondaryMenu;
    bool RedrawRequired;
    bool UpdateButtons;
    tSubPanel SubPanel[PANEL_MAX_SUBPANELS + 1];
    tShift PrimaryShift[PANEL_MAX_SUBPANELS];
    tShift SecondaryShift[PANEL_MAX_SUBPANELS];
    bool GlobalPanelLock;
    bool StatusSaved;
    bool LearnMode;
    bool ByNumMode;
    bool LocalDestLock[SC_MAX_DESTS];
    int TallySalvoButton;
    PlatformTime TallySalvoTime;
    bool m_bShowBreakaway;
    void* ConfigProvider;
    void* ConfigHandle;
    CNameTable* NameTable;
    CRouter* LocalRouter;
    IPanelHost* Parent;  // the hosted-panel protocol
    CJoystick Joystick;
};
