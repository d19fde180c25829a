// Reader of a hosted panel's file: menus of key definitions, subpanel
// defaults, displays, joystick mappings, colour table, buddy panels, scroll
// lists, the breakaway option and, when a table is given, the panel's own
// names, counts, valid levels and renumbering. The file is plain text behind
// five "#", or the card's compressed form (adaptive Huffman over LZ77) whose
// decoded text starts with one "#"; a name ending "BIN"/"bin" has a 12-byte
// header in front.
//
// Owned by: the hosted-panel protocol of one port (one loader for all its
//           panels); the panel logic copies what it needs before the next load.
// Threads:  that protocol's thread only (tools and tests use their own).
// Values:   every value that later indexes a table or becomes a shift count
//           is bounded here, and a refused one is noted (GetRefusal) so that
//           tools can report it. A key keeps a refused value for its function
//           to give the meaning (a level past the levels, a destination past
//           the destinations, no subpanel); any other value keeps its default.
#pragma once

#include <stdint.h>

#include "common/base/sc_types.h"
#include "kesl/semantics.h"
#include "lib/util/efilebuf.h"
#include "panel/name_table.h"
#include "panel/panel_types.h"

struct menu_button_t {
    uint16_t type;
    uint16_t value;
    uint16_t property;
    int subpanel;
    char character;
    char data[10];
    char name[10];
};

struct new_menu_t {
    char name[10];
    char secName[10];
    menu_button_t button[80];
};

struct subpanel_t {
    uint32_t default_dest;   // 1-based
    uint32_t default_level;  // level mask
};

struct display_t {
    uint32_t display_dest;
    uint32_t display_level;
    uint32_t display_type;
};

struct joystick_t {
    uint16_t dest;
    uint16_t src;
    uint16_t mode;
    uint32_t level;
};

struct buddypanel_config_t {
    int count;
    int vebusAddress[PANEL_MAX_BUDDIES];
};

const int PANEL_REFUSALS_KEPT = 32;
const int PANEL_NOTES_KEPT = 48;
const int PANEL_REFUSAL_LEN = 160;
const int PANEL_PATH_SIZE = 255;  // what the file stream holds, terminator included

class CPanelConfig : public Semantics {
public:
    CPanelConfig();

    bool LoadPanelConfig(const char* folder, const char* filename, CNameTable* pNt);

    const new_menu_t* GetMenuSettings(int menu) const;
    const subpanel_t* GetSubpanelSettings(int subpanel) const;
    unsigned GetLCDColours(int colIdx) const;
    const display_t* GetDisplaySettings(int display) const;
    const joystick_t* GetJoystickSettings(int joystick) const;
    bool WasNameTableUsed() const { return NameTableUsed; }
    bool GetBreakaway() const { return show_breakaway != 0; }
    int GetNumMenus() const { return num_menus; }
    // Colour table entries the panel uses: up to the last "Clr" object.
    int GetColourCount() const { return (cl_ind > 0 ? cl_ind : 0) + 1 < PANEL_MAX_COLOURS ? (cl_ind > 0 ? cl_ind : 0) + 1 : PANEL_MAX_COLOURS; }
    bool IsFromPlanwerk() const { return planwerk != 0; }
    bool WasCompressed() const { return m_compressed; }
    // True when the parser reported a syntax error (the load still succeeds).
    bool HadSyntaxError() const { return m_syntaxError; }
    // True when the scan ended before the end of the file (a refusal says why).
    bool ReadingStopped() const { return m_stopped; }

    buddypanel_config_t& GetBuddyConfig() { return buddy_panel_config; }
    const TSrcDest (*GetDestScroll() const)[PANEL_SCROLL_ENTRIES] { return dest_scroll; }
    const TSrcDest (*GetSrcScroll() const)[PANEL_SCROLL_ENTRIES] { return src_scroll; }

    // Values refused during the last load, in file order (the first 32).
    int GetRefusalCount() const { return m_refusals; }
    const char* GetRefusal(int i) const;
    // What the last load ignored or changed without refusing it (unknown
    // keys and objects, objects out of range, numbers cut or unreadable,
    // names cut), in file order (the first 48): for tools.
    int GetNoteCount() const { return m_notes; }
    const char* GetNote(int i) const;

    // Semantics
    void init() override;
    void x_startDefinition() override;
    void x_endDefinition() override {}
    using Semantics::x_assign;
    void x_assign(const char* ls, const char* op, const char* rs) override;
    void endOfScript(int result) override { m_syntaxError = result != 0; }
    void x_stopped(int line, const char* why) override;

    // The "buttonType" text of a function code (the first of its names), or
    // null for an unassigned or unknown code.
    static const char* FunctionName(int code);

    // Colour codes of "cV" values 0..12.
    static const unsigned char colour_trans[13];

private:
    bool ParseFrom(EStreamBuf* stream);
    void on_load_completed();
    void Refuse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Notes an object numbered outside 1..count (its properties are ignored).
    void CheckObjectIndex(const char* type, const char* name, int index, int count);
    // Notes a number property whose text is no number, or a name cut.
    void CheckNumberText(const char* key, const char* text);
    void CheckName(int type, int index, const char* text);
    void CheckCount(const char* key, const char* text, long number, int used);
    void CheckText(const char* what, const char* text);
    void NoteNamesAlikeAfterTheCut();
    menu_button_t* CurrentButton();
    joystick_t* CurrentJoystick();
    display_t* CurrentDisplay();
    void AssignButtonValue(menu_button_t* b, const char* rs);
    void AssignScroll(bool dest, const char* rs);

    // One property of the file: its name, its value as written and as a number.
    struct SValue {
        const char* Key;
        const char* Text;
        long Number;
    };
    typedef void (CPanelConfig::*TAssign)(const SValue& v);
    static const unsigned PROPERTY_NUMBER = 1;
    static const unsigned PROPERTY_NAMES = 2;
    struct SProperty {
        const char* Name;
        TAssign Assign;  // null: accepted and ignored
        unsigned Flags;  // PROPERTY_NUMBER, PROPERTY_NAMES
    };
    // The line of a property name; null for one the file may not have.
    static const SProperty* Property(const char* name);
    void AssignFromPlanwerk(const SValue& v);
    void AssignNumDests(const SValue& v);
    void AssignNumSources(const SValue& v);
    void AssignNumLevels(const SValue& v);
    void AssignSourceName(const SValue& v);
    void AssignDestName(const SValue& v);
    void AssignLevelName(const SValue& v);
    void AssignDestLevels(const SValue& v);
    void AssignSourceLevels(const SValue& v);
    void AssignSourceIndex(const SValue& v);
    void AssignDestIndex(const SValue& v);
    void AssignDefDest(const SValue& v);
    void AssignDefLevel(const SValue& v);
    void AssignMenuName(const SValue& v);
    void AssignSecMenuName(const SValue& v);
    void AssignKeyFunction(const SValue& v);
    void AssignKeyValue(const SValue& v);
    void AssignKeyLegend(const SValue& v);
    void AssignKeyMenuType(const SValue& v);
    void AssignKeySubpanel(const SValue& v);
    void AssignColour(const SValue& v);
    uint16_t JoystickIndex(const SValue& v);
    void AssignJoystickDest(const SValue& v);
    void AssignJoystickSource(const SValue& v);
    void AssignJoystickMode(const SValue& v);
    void AssignJoystickLevel(const SValue& v);
    void AssignDisplayDest(const SValue& v);
    void AssignDisplayLevel(const SValue& v);
    void AssignDisplayType(const SValue& v);
    void AssignBuddy(const SValue& v);
    void AssignBreakaway(const SValue& v);
    void AssignDestScroll(const SValue& v);
    void AssignSourceScroll(const SValue& v);

    buddypanel_config_t buddy_panel_config;
    TSrcDest dest_scroll[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES];
    TSrcDest src_scroll[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES];
    unsigned char huf_in[10];
    unsigned char huf_out[10];
    unsigned char lz_buf[65536];
    unsigned char lz_in[65536];
    unsigned char lz_out[65536];
    new_menu_t nmenus[PANEL_MAX_MENUS];
    subpanel_t nsubpanel[PANEL_MAX_SUBPANELS];
    display_t ndisplay[PANEL_MAX_DISPLAYS];
    joystick_t js_button[PANEL_MAX_JOYSTICK];
    unsigned int web_colours[PANEL_MAX_COLOURS];
    CNameTable* NameTable;
    bool NameTableUsed;
    EFileBuf filebuf;
    // Current objects, 0-based; out of range (an object numbered 0 gives -1)
    // means the properties that follow are ignored.
    int mn_ind, btn_ind, js_ind, cl_ind, sp_ind, ds_ind;
    int num_menus;
    int src_ind, dst_ind, lvl_ind;
    int scroll_ind;        // entry of the innermost DestScroll/SrcScroll object
    int scroll_kind;       // 0 none, 1 destination list, 2 source list
    int planwerk;
    int show_breakaway;
    bool m_compressed;
    bool m_syntaxError;
    bool m_stopped;
    int m_refusals;
    char m_refusal[PANEL_REFUSALS_KEPT][PANEL_REFUSAL_LEN];
    int m_notes;
    char m_note[PANEL_NOTES_KEPT][PANEL_REFUSAL_LEN];
    bool m_nameCut[3][NAME_TABLE_SOURCES];  // by source, destination, level
};
