// The panel model table: every line, the card's and the test model's, is
// one the panel logic can serve as written.
#include <gtest/gtest.h>

#include <set>

#include "panel/panel_model_table.h"
#include "panel/xy_panel.h"
#include "tests/panel/test_model.h"

namespace panel_test {
namespace {

// What a line must hold for Init, the drawing and the protocol to take it
// as it is: keys and windows within the board, key types that do not
// overlap, the windows first, and maps and layouts that name its keys.
void ExpectServable(const SPanelModel& m)
{
    SCOPED_TRACE(m.Type);
    EXPECT_TRUE(m.Class == PANEL_CLASS_LCD || m.Class == PANEL_CLASS_XY);
    EXPECT_GE(m.Keys, 1);
    EXPECT_LE(m.Keys, BUTTON_BOARD_KEYS);
    tButtonType type[BUTTON_BOARD_KEYS];
    bool typed[BUTTON_BOARD_KEYS] = {};
    for (const SKeyRange& r : m.KeyTypes) {
        EXPECT_LE(0, r.First);
        EXPECT_LE(r.First, r.Last);
        EXPECT_LT(r.Last, m.Keys) << "a key type past the model's keys";
        for (int k = r.First; k >= 0 && k <= r.Last && k < m.Keys; ++k) {
            EXPECT_FALSE(typed[k]) << "key " << k << " has two types";
            typed[k] = true;
            type[k] = r.Type;
        }
    }
    int windows = 0;
    for (int k = 0; k < m.Keys; ++k) {
        const bool window = typed[k] && type[k] == BT_WINDOWTALLY;
        EXPECT_EQ(k < m.Windows, window) << "key " << k << ": the windows are the first keys";
        windows += window;
        if (m.Class == PANEL_CLASS_LCD) {
            EXPECT_TRUE(typed[k] && type[k] == BT_LCD) << "key " << k;
        }
    }
    EXPECT_EQ(m.Windows, windows);
    EXPECT_LE(m.WindowKeys, m.Windows);
    EXPECT_LE(m.Windows, XY_WINDOWS);
    for (const SKeyGap& g : m.Gaps)
        EXPECT_TRUE(g.First >= 0 && g.First <= g.Last && g.Last < BUTTON_BOARD_KEYS);
    for (const SModelList<SKeyMove>* map : {&m.PressMap, &m.TallyMap})
        for (const SKeyMove& move : *map)
            EXPECT_TRUE(move.From >= 0 && move.From < m.Keys && move.To >= 0 && move.To < m.Keys)
                << move.From << " to " << move.To;
    for (const SFixedWindow& w : m.FixedWindows)
        EXPECT_TRUE(w.Window >= 0 && w.Window < m.Windows) << "fixed window " << w.Window;
    if (m.Class == PANEL_CLASS_LCD) {
        EXPECT_TRUE(m.Windows == 0 && m.WindowTypes.Count == 0 && m.FixedWindows.Count == 0 &&
                    !m.OwnWindowDestinations && !m.TimedPresetWindows && !m.ScrollDestinationEntry);
    }
}

TEST(PanelModelTable, EveryLineIsOneThePanelLogicCanServe)
{
    const CPanelModelTable& card = BuiltInPanelModels();
    std::set<int> codes;
    for (unsigned i = 0; i < card.Count(); ++i) {
        const SPanelModel& m = card.Line(i);
        EXPECT_TRUE(codes.insert(m.Type).second) << "code " << m.Type << " twice";
        EXPECT_EQ(&m, card.Find(m.Type));
        ExpectServable(m);
    }
    // Models 24 to 36 less 27, of their class; no other code.
    for (int code = 0; code <= 40; ++code) {
        const bool lcd = code == 24 || code == 25 || code == 26 || code == 35;
        const bool xy = code >= 28 && code <= 36 && code != 35;
        const SPanelModel* m = card.Find(code);
        EXPECT_EQ(lcd  ? PANEL_CLASS_LCD
                  : xy ? PANEL_CLASS_XY
                       : PANEL_CLASS_NONE,
                  m != nullptr ? m->Class : PANEL_CLASS_NONE)
            << "code " << code;
    }
    EXPECT_EQ(nullptr, card.Find(kTestModel));
    ExpectServable(kTestModelLine);
    const STestModelTable test;
    EXPECT_EQ(card.Count() + 1, test.Table().Count());
    EXPECT_EQ(kTestModelSetupCode, test.Table().Find(kTestModel)->SetupCode);
}

}  // namespace
}  // namespace panel_test
