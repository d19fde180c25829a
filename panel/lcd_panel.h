// Panel logic of the hosted panels whose keys carry LCD legends: the LCD
// models of the model table (24, 25, 26 and 35 on the card). Adds preset
// sources and take keys to the common functions, and works out what every
// key shows (15 characters or a graphic) and in which colour.
//
// Owned by: CDumbPanelManager's pool of 16.
// Threads:  the hosted-panel protocol's thread, under its lock.
#pragma once

#include "panel/panel.h"

struct tColours {
    unsigned char source_off, source_on, preset_off, preset_on, dest_off, dest_on, level_off, level_on, lock_off,
        lock_on, display_colour, take_colour, level_take_colour, spare2_colour, spare3_colour, spare4_colour,
        salvo_off, salvo_on, other_off, other_on;
    unsigned char level_on_n[12];  // level1_on .. level12_on
};

class CLcdPanel : public CPanel {
public:
    CLcdPanel();

    bool Init(int panelId, const SPanelModel* pModel, IPanelHost* pParent, CPanelConfig* pConfig,
              CNameTable* pNametable) override;
    bool LoadPanelSettings(CPanelConfig* pPanelConfig) override;
    void OnBringOnline() override;
    void UpdatePanel() override;
    bool TimedChangeDue() const override;
    void ProcessButton(int button, bool down) override;

    const tColours& GetColours() const { return Colours; }
    // The third-row form of a destination name: at most 5 characters, padded
    // with spaces to 5; out needs 6 bytes.
    static void ShortenName(const char* name, char* out);

protected:
    void UpdateButton(int button);
    int GetColourBreakaway(unsigned short src, int subpanel);
    bool ProcessTakeKey(int subpanel, bool levelTake, int levelNum);
    bool ProcessDestSourceTakeKey(int dst, int sPanel, bool pri_menu_key, bool sec_menu_key);
    void ProcessPreviousSourcePresetKey(int subpanel, int limit);
    void ProcessNextSourcePresetKey(int subpanel, int limit);
    void ProcessSourcePresetKey(int src, int subpanel, bool pri_menu_key, bool sec_menu_key);

private:
    // Which page offset a function's items move by.
    enum ePage { PAGE_NONE, PAGE_SOURCE, PAGE_DEST };
    // One key being drawn, with its current definition.
    struct SDraw {
        int Button;
        CButton& K;
        const CButtonConfig& Config;
        int Subpanel;  // 0..7, or PANEL_NO_SUBPANEL
        const tSubPanel& S;
        bool Pri;
        bool Sec;
        const char* Legend;  // the custom legend; null: none
        int Item;            // the argument plus the page offset
        bool Shifted;        // a page offset applies
        bool PastPage;       // the item is past its page's limit
    };
    typedef void (CLcdPanel::*TDraw)(const SDraw& d);
    struct SDrawFunction {
        int Function;
        TDraw Draw;
        ePage Page;
    };
    static const SDrawFunction& DrawFunction(int function);
    void DrawPanelLock(const SDraw& d);
    void DrawLastMenu(const SDraw& d);
    void DrawMenu(const SDraw& d);
    void DrawSource(const SDraw& d);
    void DrawSourcePreset(const SDraw& d);
    void DrawDestination(const SDraw& d);
    void DrawLevel(const SDraw& d);
    void DrawLocks(const SDraw& d);
    void DrawScroll(const SDraw& d);
    void DrawCurrentSource(const SDraw& d);
    void DrawCurrentDestination(const SDraw& d);
    void DrawSalvo(const SDraw& d);
    void DrawEnable(const SDraw& d);
    void DrawShift(const SDraw& d);
    void DrawTake(const SDraw& d);
    void DrawTakeLevel(const SDraw& d);
    void DrawStep(const SDraw& d);
    void DrawOutputMonitor(const SDraw& d);
    void DrawDestSource(const SDraw& d);
    void DrawOther(const SDraw& d);

    const char* Name(eNameTableType type, int idx) const;
    bool ShowItem(const SDraw& d, eNameTableType type, int count);
    void ShowDestSource(CButton& k, int dest, int subpanel);
    static void ShowMenuName(CButton& k, const char* legend, const char* name, int menu);
    static void ShowNameAndLegend(CButton& k, const char* name, const char* legend);

    tColours Colours;
};
