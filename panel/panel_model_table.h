// A panel model table: one line per hosted model code, saying everything
// that differs between models: the class of logic that serves it, its keys
// and windows and what each key is, key positions no menu assigns, key
// positions wired as other keys, the code it announces itself with, and the
// layout of its windows. A code without a line is not hosted. The panel
// logic is handed its model's line; the hosted-panel protocol and keslcheck
// find a code's line in the table they read. The card's own table is
// panel/panel_model_table.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "panel/button.h"
#include "panel/panel_types.h"

// Keys First..Last (0-based) and what they are.
struct SKeyRange {
    int First;
    int Last;
    tButtonType Type;
};

// Key positions First..Last that no menu assigns.
struct SKeyGap {
    int First;
    int Last;
};

// A key position that stands for another configuration key.
struct SKeyMove {
    int From;
    int To;
};

// A window whose layout the model fixes, whatever its file says.
struct SFixedWindow {
    int Window;
    eXyWindowType Type;
    const char* Text;    // its custom text; null: none
    int Level;           // its level mask; -1: the file's
    bool NoDestination;  // the file's destination is dropped
};

// The entries of one column: a named array beside the table.
template <class T>
struct SModelList {
    const T* Items;
    unsigned Count;
    const T* begin() const { return Items; }
    const T* end() const { return Items + Count; }
};

template <class T, size_t N>
constexpr SModelList<T> List(const T (&items)[N])
{
    return {items, N};
}

struct SPanelModel {
    ePanelType Type;
    ePanelClass Class;
    int Keys;                        // keys the logic serves, 1..80
    int Windows;                     // the first keys that are text windows (XY)
    SModelList<SKeyRange> KeyTypes;  // any other key is press-only
    SModelList<SKeyGap> Gaps;
    SModelList<SKeyMove> PressMap;  // a pressed position to the key it acts as
    SModelList<SKeyMove> TallyMap;  // a position to the key whose colour it shows
    uint8_t SetupCode;              // announced in the set-up command
    int WindowKeys;                 // keys 0..n-1 take to their own window's destination
    // A file's window names a destination and a level mask of its own, not
    // a subpanel and a level number.
    bool OwnWindowDestinations;
    // A file's window types 0..n-1 become these (any other 0); empty: as
    // written.
    SModelList<eXyWindowType> WindowTypes;
    SModelList<SFixedWindow> FixedWindows;
    // Preset presses show the preset in the preset-source and
    // preset-destination windows for a time, which a take that routed it
    // ends early.
    bool TimedPresetWindows;
    // Destinations are entered with scroll keys, not typed: Take in
    // destination entry mode only leaves it, and a typed-or-preset window
    // shows the destination while scrolling.
    bool ScrollDestinationEntry;

    // The key a position acts as, and the key whose colour it shows.
    int PressKey(int position) const;
    int TallyKey(int position) const;
    bool IsGap(int key) const;
};

class CPanelModelTable {
public:
    constexpr CPanelModelTable(const SPanelModel* pLines, unsigned count) : m_pLines(pLines), m_count(count) {}

    unsigned Count() const { return m_count; }
    const SPanelModel& Line(unsigned i) const { return m_pLines[i]; }
    // The line of a model code, or null when the code is not hosted.
    const SPanelModel* Find(int type) const;

private:
    const SPanelModel* m_pLines;
    unsigned m_count;
};

// The models this card hosts.
const CPanelModelTable& BuiltInPanelModels();
