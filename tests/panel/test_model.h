// A panel model that only tests run: what a new model brings is its line in
// a model table, with the lists its columns name. An XY model of code 23
// (a code the card does not host) with 12 keys: two text windows that name
// destinations of their own and take to them, eight lamps and two
// press-only keys, positions 3 and 4 wired the other way round, a set-up
// code of its own, and a second window whose text the model fixes.
#pragma once

#include "panel/panel_model_table.h"

namespace panel_test {

const ePanelType kTestModel = static_cast<ePanelType>(23);
const uint8_t kTestModelSetupCode = 0x47;

const SKeyRange kTestModelKeys[] = {{0, 1, BT_WINDOWTALLY}, {2, 9, BT_TALLY}, {10, 11, BT_PRESSONLY}};
const SKeyMove kTestModelMap[] = {{2, 3}, {3, 2}};
const SFixedWindow kTestModelWindows[] = {{1, XY_WINDOW_CUSTOM_TEXT, "TEST MODEL", -1, false}};

// clang-format off
const SPanelModel kTestModelLine = {
    kTestModel, PANEL_CLASS_XY, 12, 2, List(kTestModelKeys), {}, List(kTestModelMap), List(kTestModelMap),
    kTestModelSetupCode, 2, true, {}, List(kTestModelWindows), false, false};
// clang-format on

// The card's table with the test model's line added: nothing else of the
// controller knows the model.
struct STestModelTable {
    static const unsigned kMaxLines = 40;
    SPanelModel lines[kMaxLines];
    unsigned count = 0;
    STestModelTable()
    {
        const CPanelModelTable& card = BuiltInPanelModels();
        for (unsigned i = 0; i < card.Count() && count < kMaxLines - 1; ++i)
            lines[count++] = card.Line(i);
        lines[count++] = kTestModelLine;
    }
    CPanelModelTable Table() const { return CPanelModelTable(lines, count); }
};

}  // namespace panel_test
