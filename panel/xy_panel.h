// Panel logic of the hosted panels with tally lamps, whose first keys are
// small text windows: the XY models of the model table (28 to 34 and 36 on
// the card). Adds presets and takes to a window's destination, source and
// destination names typed with string keys, scroll lists, and works out
// every lamp (off, on, flashing) and every window's text.
//
// Owned by: CDumbPanelManager's pool of 32.
// Threads:  the hosted-panel protocol's thread, under its lock.
#pragma once

#include "panel/panel.h"

const int XY_WINDOWS = 10;
const int XY_WINDOW_TEXT = 10;   // characters a window shows
const int XY_WINDOW_NAME = 8;    // of which a name may use
const int XY_PRESET_SHOW_MS = 5000;
const int XY_WINDOW_REDRAW_MS = 2000;

struct sXySubPanel {
    char KeyPressString[11];
    char KeyPressState;  // 1: the text was started by a string key
    bool PresetKeysUsePresetString;
};
typedef sXySubPanel tXySubPanel;

struct sPresetWindow {
    bool SrcDestMode;  // destination entry mode: typed text names a destination
    bool ShowError;    // the last search failed
    bool TakeKeypress;
    bool PresetKeypress;
};
typedef sPresetWindow tPresetWindow;

class CWindowTimer {
public:
    void InitTimer(long time);
    bool IsTimerActive();
    void KillTimer() { TimerActive = false; }

    PlatformTime InitTime = 0;
    long EndTime = 0;
    bool TimerActive = false;
};

struct sWindowDisplay {
    int Type;
    int Destination;  // -1 none
    int Level;        // level mask
    int Subpanel;
    bool HasCustomText;
    char CustomText[11];
    CWindowTimer WindowTimer;
};
typedef sWindowDisplay tWindowDisplay;

class CXyPanel : public CPanel {
public:
    CXyPanel();

    bool Init(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
              CNameTable* pNametable) override;
    bool LoadPanelSettings(CPanelConfig* pPanelConfig) override;
    void OnBringOnline() override;
    void UpdatePanel() override;
    void ProcessButton(int button, bool down) override;

    TSrcDest SrcDestSearch(const char* srcDestName, bool isDest, bool matchPrefix, int nTableIndex, bool searchForward);

    // State for tests and tools.
    const tWindowDisplay& GetWindow(int i) const { return Window[i]; }
    const tXySubPanel& GetXySubPanel(int i) const { return XySubPanel[i]; }
    const tPresetWindow& GetPresetWindow() const { return PresetWindow; }
    int GetButtonWindow(int key) const { return ButtonWindow[key]; }
    int GetWindowCount() const { return PanelWindows; }
    bool IsDestScrollMode() const { return DestScrollMode; }
    // Whether a display of the file could be shown (the rule LoadPanelSettings uses).
    static bool DisplayUsable(const SPanelModel& model, const display_t& d);

protected:
    void UpdateButton(int button);
    void UpdateWindow(int window);
    bool IsDestInBreakaway(unsigned short src, int subpanel, bool* breakaway);
    TSrcDest GetCurrentSource(int subpanel);
    void ProcessTakeKey(int subpanel, bool clearSrcOnTake, int destination, unsigned short levels);
    void ProcessDestTakeKey(int subpanel);
    void ProcessPreviousSourcePresetKey(int subpanel, int limit);
    void ProcessNextSourcePresetKey(int subpanel, int limit);
    void ProcessSourcePresetKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessScrollKey(bool dest, int list, int subpanel);

private:
    // A press of one of the XY panels' own key functions.
    struct SPress {
        int Key;  // after the model's position map
        const CButtonConfig& Config;
        bool Pri;
        bool Sec;
    };
    typedef void (CXyPanel::*TPress)(const SPress& press);
    struct SPressFunction {
        int Function;
        TPress Press;       // null: the key does nothing
        bool SubpanelOnly;  // nothing for a key of no subpanel 0..7
    };
    // The function's line, null for those CPanel handles.
    static const SPressFunction* PressFunction(int function);
    void PressSourcePreset(const SPress& p);
    void PressTake(const SPress& p);
    void PressAddString(const SPress& p);
    void PressAddStringChar(const SPress& p);
    void PressPresetClear(const SPress& p);
    void PressAppendString(const SPress& p);
    void PressDeleteLastChar(const SPress& p);
    void PressStepPreset(const SPress& p);
    void PressDestinationMode(const SPress& p);
    void PressScrollKey(const SPress& p);

    void LayOutModelWindows();
    tSubPanel& StartPresetStep(int subpanel);
    void PresetName(char* out, const tSubPanel& s);
    void ClearText(int subpanel);
    void Append(int subpanel, const char* text);
    void UsePresetString(int subpanel);
    void ShowName(char* out, eNameTableType type, int idx);
    void RoutedName(char* out, unsigned short dest, unsigned short levels);
    void TimedPreset(int window, char* out, bool destination);

    tPresetWindow PresetWindow;
    tXySubPanel XySubPanel[PANEL_MAX_SUBPANELS];
    tWindowDisplay Window[XY_WINDOWS];
    int ButtonWindow[BUTTON_BOARD_KEYS];
    PlatformTime LastConfigureTime;
    bool WindowUpdateForced;
    int src_scroll_index[PANEL_SCROLL_LISTS];
    int dst_scroll_index[PANEL_SCROLL_LISTS];
    bool DestScrollMode;
    // A take whose typed text matched no source: windows of types 3, 7 and 8
    // show "Srce???" in the next drawing only.
    bool m_failedTakeSearch;
    bool m_takeRoutedPreset;  // the last take press routed the preset
    bool m_timerWasActive[XY_WINDOWS];
};
