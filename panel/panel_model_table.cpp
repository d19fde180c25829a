/*
 * Holds the hosted models as constant data and answers look-ups on it. Each line of kLines ties a
 * model code to its sizes and to the small arrays above it, which List wraps as a pointer and a
 * length taken from the array type. A caller gets the table from BuiltInPanelModels, picks a line
 * with Find, then asks that line to translate or test key positions. Lines and arrays are const
 * and have static storage, so pointers to them stay valid and look-ups change no state.
 */
#include "panel/panel_model_table.h"

namespace {

// Makes a single step through the map: the result is not looked up again. With kMap33, position 1
// gives 4 and stops there, although 4 has an entry of its own leading to 5. The first matching
// entry wins.
int Moved(const SModelList<SKeyMove>& map, int position)
{
    for (const SKeyMove& m : map)
        if (m.From == position)
            return m.To;
    // A position without an entry stands for itself, so an empty map leaves every position as it
    // is. The number is not checked against the model's key count.
    return position;
}

const SKeyRange kLcd16[] = {{0, 15, BT_LCD}};
const SKeyRange kLcd32[] = {{0, 31, BT_LCD}};
const SKeyRange kLcd48[] = {{0, 47, BT_LCD}};
// Both ends belong to the gap: {8, 10} takes out 8, 9 and 10, while 11 can still be assigned.
const SKeyGap kGaps35[] = {{8, 10}, {12, 14}, {24, 31}, {40, 40}, {46, 46}};

// In these lists the ranges join up from key 0 to the model's key count less one, and the window
// keys come first. Here 0..1 are the 2 windows and 2..28 the other keys, 29 in all, so a change
// must be matched in the model's line.
const SKeyRange kKeys28[] = {{0, 1, BT_WINDOWTALLY}, {2, 28, BT_TALLY}};
const SKeyRange kKeys29[] = {{0, 19, BT_TALLY}};
const SKeyRange kKeys30[] = {{0, 39, BT_TALLY}};
const SKeyRange kKeys31[] = {{0, 79, BT_TALLY}};
const SKeyRange kKeys32[] = {{0, 7, BT_WINDOWTALLY}, {8, 39, BT_TALLY}};
const SKeyRange kKeys33[] = {{0, 8, BT_WINDOWTALLY}, {9, 19, BT_TALLY}, {20, 43, BT_PRESSONLY}};
const SKeyRange kKeys34[] = {{0, 8, BT_WINDOWTALLY}, {9, 10, BT_TALLY}, {11, 35, BT_PRESSONLY}};
const SKeyRange kKeys36[] = {{0, 2, BT_WINDOWTALLY}, {3, 14, BT_TALLY}, {15, 46, BT_PRESSONLY}};

// Reorders keys 1..10 among themselves: each target occurs once, so no two positions fall on the
// same key. Model 33 uses it for presses and tallies alike, so position 2 acts as key 8 and shows
// the colour of key 8.
const SKeyMove kMap33[] = {{1, 4}, {2, 8}, {3, 1}, {4, 5}, {5, 9}, {6, 2}, {7, 6}, {8, 10}, {9, 3}, {10, 7}};
// A rotation within 5..11: position 5 becomes 11 and each of 6..11 moves down by one.
const SKeyMove kMap34[] = {{5, 11}, {6, 5}, {7, 6}, {8, 7}, {9, 8}, {10, 9}, {11, 10}};
// Rearranges 9..13 and serves as the press map alone. Position 9 acts as key 11 but shows the
// colour of key 9.
const SKeyMove kMap36[] = {{9, 11}, {10, 9}, {11, 12}, {12, 13}, {13, 10}};

// Model 28's files number its window types in an order of their own.
const eXyWindowType kTypes28[] = {XY_WINDOW_CUSTOM_TEXT, XY_WINDOW_DESTINATION,   XY_WINDOW_PRESET_DESTINATION,
                                  XY_WINDOW_SOURCE,      XY_WINDOW_PRESET_SOURCE, XY_WINDOW_PRESET};

// clang-format off
const SFixedWindow kWindows32[] = {
    {0, XY_WINDOW_SOURCE, nullptr, -1, false}, {1, XY_WINDOW_SOURCE, nullptr, -1, false},
    {2, XY_WINDOW_SOURCE, nullptr, -1, false}, {3, XY_WINDOW_SOURCE, nullptr, -1, false},
    {4, XY_WINDOW_SOURCE, nullptr, -1, false}, {5, XY_WINDOW_SOURCE, nullptr, -1, false},
    {6, XY_WINDOW_SOURCE, nullptr, -1, false}, {7, XY_WINDOW_SOURCE, nullptr, -1, false},
};
// Window 8 is the one whose destination from the file is dropped; windows 0..7 keep theirs.
const SFixedWindow kWindows33[] = {
    {0, XY_WINDOW_SOURCE, nullptr, -1, false}, {1, XY_WINDOW_SOURCE, nullptr, -1, false},
    {2, XY_WINDOW_SOURCE, nullptr, -1, false}, {3, XY_WINDOW_SOURCE, nullptr, -1, false},
    {4, XY_WINDOW_SOURCE, nullptr, -1, false}, {5, XY_WINDOW_SOURCE, nullptr, -1, false},
    {6, XY_WINDOW_SOURCE, nullptr, -1, false}, {7, XY_WINDOW_SOURCE, nullptr, -1, false},
    {8, XY_WINDOW_TYPED_OR_PRESET, nullptr, -1, true},
};
// Windows 1..4 each carry a mask with a single bit, 0x1 to 0x8, so each stands for a different
// level. The fixed texts are ten characters long, with spaces placing the dashes.
const SFixedWindow kWindows34[] = {
    {0, XY_WINDOW_DESTINATION,     nullptr,      -1, false},
    {1, XY_WINDOW_LEVEL_SOURCE,    nullptr,      0x1, false},
    {2, XY_WINDOW_LEVEL_SOURCE,    nullptr,      0x2, false},
    {3, XY_WINDOW_LEVEL_SOURCE,    nullptr,      0x4, false},
    {4, XY_WINDOW_LEVEL_SOURCE,    nullptr,      0x8, false},
    {5, XY_WINDOW_CUSTOM_TEXT,     "         -", -1, false},
    {6, XY_WINDOW_CUSTOM_TEXT,     "--------  ", -1, false},
    {7, XY_WINDOW_TYPED_OR_PRESET, nullptr,      -1, false},
    {8, XY_WINDOW_CUSTOM_TEXT,     "----------", -1, false},
};
const SFixedWindow kWindows36[] = {
    {0, XY_WINDOW_DESTINATION, nullptr, -1, false},
    {1, XY_WINDOW_TYPED_OR_PRESET, nullptr, -1, false},
    {2, XY_WINDOW_SOURCE, nullptr, -1, false},
};

// Columns after the key positions: the set-up code, the keys that take to
// their own window, windows with destinations of their own, the file's
// window types translated, windows the model fixes, timed preset windows,
// destination entry by scroll keys. One column a field, so the formatter
// leaves the lines alone.
const SPanelModel kLines[] = {
    // type          class            keys win key types        gaps           press map      tally map      setup wkeys  own    window types    fixed windows     timed  scroll
    {PANEL_MODEL_24, PANEL_CLASS_LCD, 16,  0,  List(kLcd16),    {},            {},            {},            24,   0,     false, {},             {},               false, false},
    {PANEL_MODEL_25, PANEL_CLASS_LCD, 32,  0,  List(kLcd32),    {},            {},            {},            25,   0,     false, {},             {},               false, false},
    {PANEL_MODEL_26, PANEL_CLASS_LCD, 48,  0,  List(kLcd48),    {},            {},            {},            26,   0,     false, {},             {},               false, false},
    {PANEL_MODEL_28, PANEL_CLASS_XY,  29,  2,  List(kKeys28),   {},            {},            {},            28,   0,     false, List(kTypes28), {},               true,  false},
    {PANEL_MODEL_29, PANEL_CLASS_XY,  20,  0,  List(kKeys29),   {},            {},            {},            6,    0,     false, {},             {},               false, false},
    {PANEL_MODEL_30, PANEL_CLASS_XY,  40,  0,  List(kKeys30),   {},            {},            {},            8,    0,     false, {},             {},               false, false},
    {PANEL_MODEL_31, PANEL_CLASS_XY,  80,  0,  List(kKeys31),   {},            {},            {},            16,   0,     false, {},             {},               false, false},
    {PANEL_MODEL_32, PANEL_CLASS_XY,  40,  8,  List(kKeys32),   {},            {},            {},            32,   8,     true,  {},             List(kWindows32), false, false},
    {PANEL_MODEL_33, PANEL_CLASS_XY,  44,  9,  List(kKeys33),   {},            List(kMap33),  List(kMap33),  33,   8,     true,  {},             List(kWindows33), false, true},
    {PANEL_MODEL_34, PANEL_CLASS_XY,  36,  9,  List(kKeys34),   {},            List(kMap34),  List(kMap34),  34,   0,     false, {},             List(kWindows34), false, false},
    {PANEL_MODEL_35, PANEL_CLASS_LCD, 32,  0,  List(kLcd32),    List(kGaps35), {},            {},            35,   0,     false, {},             {},               false, false},
    {PANEL_MODEL_36, PANEL_CLASS_XY,  47,  3,  List(kKeys36),   {},            List(kMap36),  {},            36,   0,     false, {},             List(kWindows36), false, false},
};
// clang-format on

}  // namespace

int SPanelModel::PressKey(int position) const
{
    return Moved(PressMap, position);
}

// Kept apart from PressKey because a model may map the two differently, as model 36 does.
int SPanelModel::TallyKey(int position) const
{
    return Moved(TallyMap, position);
}

bool SPanelModel::IsGap(int key) const
{
    // A model with no gaps has an empty list, whose begin and end are equal, so the loop is
    // skipped and the answer is false.
    for (const SKeyGap& g : Gaps)
        if (key >= g.First && key <= g.Last)
            return true;
    return false;
}

// Returns a pointer into the table's own array, not a copy. Should a code occur twice, the earlier
// line is found. Callers must handle null for a code without a line.
const SPanelModel* CPanelModelTable::Find(int type) const
{
    for (unsigned i = 0; i < m_count; ++i)
        if (m_pLines[i].Type == type)
            return &m_pLines[i];
    return nullptr;
}

const CPanelModelTable& BuiltInPanelModels()
{
    // The count follows from the array's size, so a new line in kLines is picked up without
    // further change. The table keeps a pointer to kLines and does not copy it.
    static const CPanelModelTable s_table(kLines, sizeof kLines / sizeof kLines[0]);
    return s_table;
}
