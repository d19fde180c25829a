// Panel model codes, panel classes and the key function codes of panel files.
#pragma once

enum ePanelClass {
    PANEL_CLASS_NONE = 0,
    PANEL_CLASS_LCD = 1,
    PANEL_CLASS_XY = 2,
    PANEL_CLASS_MAX = 3,
};
typedef ePanelClass etPanelClass;

// Model codes 1..36; the model table (panel_model_table.cpp) says which are
// hosted (24 to 36 less 27).
enum ePanelType {
    PANEL_MODEL_NONE = 0,
    PANEL_MODEL_13 = 13,  // generic dumb-panel code, not hosted
    PANEL_MODEL_24 = 24,
    PANEL_MODEL_25 = 25,
    PANEL_MODEL_26 = 26,
    PANEL_MODEL_27 = 27,
    PANEL_MODEL_28 = 28,
    PANEL_MODEL_29 = 29,
    PANEL_MODEL_30 = 30,
    PANEL_MODEL_31 = 31,
    PANEL_MODEL_32 = 32,
    PANEL_MODEL_33 = 33,
    PANEL_MODEL_34 = 34,
    PANEL_MODEL_35 = 35,
    PANEL_MODEL_36 = 36,
};
typedef ePanelType etPanelType;

// Key functions ("buttonType" of a panel file).
enum eKeyFunction {
    KF_NONE = 0,
    KF_PANEL_LOCK = 1,
    KF_LAST_MENU = 2,
    KF_SECONDARY_MENU = 9,
    KF_SOURCE = 10,
    KF_DESTINATION = 11,
    KF_LEVEL = 12,
    KF_LOCKS = 13,
    KF_PRIMARY_MENU = 14,
    KF_SRC_SCROLL_UP = 15,
    KF_DST_SCROLL_UP = 16,
    KF_CUR_SRC_DISPLAY = 17,
    KF_CUR_DST_SRC_DISPLAY = 18,
    KF_CUR_DST_DISPLAY = 19,
    KF_SYSTEM_SALVO = 20,
    KF_ENABLE = 22,
    KF_SRC_SHIFT = 24,
    KF_DST_SHIFT = 25,
    KF_SOURCE_PRESET = 26,
    KF_TAKE = 29,
    KF_TAKE_LEVEL_PRESET = 30,
    KF_SRC_PRESET_DISPLAY = 31,
    KF_ADD_STRING = 33,
    KF_ADD_STRING_CHAR = 34,
    KF_PRESET_CLEAR = 35,
    KF_APPEND_STRING = 36,
    KF_DELETE_LAST_CHAR = 37,
    KF_SRC_SCROLL_DOWN = 43,
    KF_DST_SCROLL_DOWN = 44,
    KF_PREV_DEST = 47,
    KF_NEXT_DEST = 48,
    KF_PREV_SRC_PRESET = 51,
    KF_NEXT_SRC_PRESET = 52,
    KF_OUTPUT_MONITOR_1 = 53,
    KF_OUTPUT_MONITOR_2 = 56,
    KF_TAKE_CLEAR = 58,
    KF_DESTINATION_MODE = 59,
    KF_CLEAR_ADD_CATEGORY = 60,
    KF_CLEAR_ADD_CATEGORY_CHAR = 61,
    KF_DEST_SRC_TAKE = 66,
    KF_DEST_SRC_DISPLAY = 67,
    KF_DEST_SRC_TAKE_CLR = 70,
    KF_DEST_SCROLL_KEY = 71,
    KF_SRC_SCROLL_KEY = 72,
};
const int KF_CODE_COUNT = KF_SRC_SCROLL_KEY + 1;  // codes 0..72

// What an XY panel's text window shows (tWindowDisplay::Type, a panel
// file's "disType").
enum eXyWindowType {
    XY_WINDOW_CUSTOM_TEXT = 0,
    XY_WINDOW_DESTINATION = 1,
    XY_WINDOW_SOURCE = 2,  // routed to the destination
    XY_WINDOW_PRESET_SOURCE = 3,
    XY_WINDOW_LEVEL_SOURCE = 4,  // routed on one level
    XY_WINDOW_TYPED_TEXT = 5,
    XY_WINDOW_TYPED_OR_PRESET = 6,  // typed text, or the preset without
    XY_WINDOW_PRESET_DESTINATION = 7,
    XY_WINDOW_PRESET = 8,
};

const int PANEL_MAX_MENUS = 50;
const int PANEL_MAX_SUBPANELS = 8;
// A key whose file gave no subpanel 0..7: it acts on none, and is drawn with
// no destination, level or preset of any.
const int PANEL_NO_SUBPANEL = PANEL_MAX_SUBPANELS;
const int PANEL_MAX_DISPLAYS = 10;
const int PANEL_MAX_JOYSTICK = 8;
const int PANEL_MAX_COLOURS = 51;
const int PANEL_MAX_BUDDIES = 10;
const int PANEL_BUDDY_ADDRESSES = 9;  // a file may list this many buddies
const int PANEL_SCROLL_LISTS = 10;
const int PANEL_SCROLL_ENTRIES = 8;
const int PANEL_BUS_ADDRESSES = 64;
