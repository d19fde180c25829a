// Panel logic of the hosted panels whose keys carry LCD legends: models 24
// (16 keys), 25 and 35 (32 keys) and 26 (48 keys). Adds preset sources and
// take keys to the common functions, and works out what every key shows
// (15 characters or a graphic) and in which colour.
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

    bool Init(int panelId, ePanelType panelType, IPanelHost* pParent, CPanelConfig* pConfig,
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
    const char* Name(eNameTableType type, int idx) const;
    void DrawDestSource(CButton& k, int dest, int subpanel);

    tColours Colours;
};
