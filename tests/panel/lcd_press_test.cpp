// Key presses on LCD panels: what each press asks of the parent protocol,
// on files read plain and packed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base/trace.h"
#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Subpanel 0 on destination 1 with levels V and A.
const std::string kSubpanel = "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\n";

// Fixture for presses on an LCD panel; the parameter picks the form of the file that the panel is
// read from. Key numbers and bV values in a menu count from 1, while requests and panel state
// count from 0. With the default subpanel, bT = "Source" bV = 3 is therefore expected as Take(2,
// 0, 3): source 2, destination 0, and the level mask 3 from defLvl.
class LcdPress : public PanelRig, public ::testing::WithParamInterface<eForm> {
protected:
    CLcdPanel* Bring(const std::string& keys, const std::string& rest = kSubpanel,
                     ePanelType model = PANEL_MODEL_26)
    {
        CLcdPanel* p = Online(MenuFile(keys, rest), GetParam(), model);
        // Dropping whatever was asked for while coming online lets a test compare the whole
        // request list with its own presses.
        parent.requests.clear();
        return p;
    }
    // Asks the panel itself, so a test that must ignore an earlier buzz has to call RequiresBuzzer
    // once before the press it checks.
    bool Buzzed() { return panel->RequiresBuzzer(); }
};

// Builds keys 1 to n, where key i selects source i. The bP = 1 on each key makes it follow the
// source shift; extra is added to the text of every key.
std::string Sources(int n, const std::string& extra = "")
{
    std::string keys;
    for (int i = 1; i <= n; ++i)
        keys += Key(i, "bT = \"Source\" bV = " + std::to_string(i) + " bP = 1 " + extra);
    return keys;
}

// The same key asks for a different source after a scroll. Key 5 takes source 4 at shift 0, key 9
// moves the shift to 8, and key 5 then takes 4 + 8 = 12. Scroll up brings the shift back to 0.
TEST_P(LcdPress, SourceKeysPageThroughTheSources)
{
    ASSERT_NE(nullptr, Bring(Sources(8) + Key(9, "bT = \"Src Scroll Down\" bV = 0 bP = 1") +
                             Key(10, "bT = \"Src Scroll Up\" bP = 1")));
    Press(5);
    Press(9);
    Press(5);
    EXPECT_EQ((std::vector<SRequest>{Take(4, 0, 3), Take(12, 0, 3)}), parent.requests);
    EXPECT_EQ(8, panel->GetPrimaryShift(0).SourceShift);
    Press(10);
    EXPECT_EQ(0, panel->GetPrimaryShift(0).SourceShift);
}

// Here bV = 16 bounds the paging: the last source lies 16 after the first, so the shift runs 0, 8
// and back to 0.
TEST_P(LcdPress, ScrollDownWrapsAtThePageLimit)
{
    ASSERT_NE(nullptr, Bring(Sources(8) + Key(9, "bT = \"Src Scroll Down\" bV = 16 bP = 1")));
    EXPECT_EQ(16, panel->GetPrimaryShift(0).LastSource - panel->GetPrimaryShift(0).FirstSource);
    Press(9);
    EXPECT_EQ(8, panel->GetPrimaryShift(0).SourceShift);
    Press(9);
    EXPECT_EQ(0, panel->GetPrimaryShift(0).SourceShift);  // 8 + 8 is not below 16
}

// The scroll key lacks the bP = 1 that it has in the paging tests, and that alone must keep the
// shift at 0.
TEST_P(LcdPress, StaticScrollKeysPageNothing)
{
    ASSERT_NE(nullptr, Bring(Sources(8) + Key(9, "bT = \"Src Scroll Down\" bV = 0")));
    Press(9);
    EXPECT_EQ(0, panel->GetPrimaryShift(0).SourceShift);
}

// With a buddy group set, the panel writes its levels and destination into the caller's struct and
// reads them back from it. The Level key starts from the panel's own mask, not from the group's
// 0x00FF: 0x0003 with bit 3 toggled is 0x000B.
TEST_P(LcdPress, BuddyGroupSharesSubpanelZero)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Level\" bV = 4") + Key(2, "bT = \"Source\" bV = 3") +
                             Key(3, "bT = \"Destination\" bV = 9")));
    buddypanel_t group{7, 0x00FF};
    panel->SetBuddyPanelData(&group);
    Press(1);
    EXPECT_EQ(0x0003u ^ 0x0008u, group.level);  // this panel's mask, level 4 toggled
    // Changing the struct between presses stands for another panel of the group; the next take
    // must use 0x0005 and destination 7, not this panel's own values.
    group.level = 0x0005;
    Press(2);  // takes the group's destination and levels first
    EXPECT_EQ((std::vector<SRequest>{Take(2, 7, 0x0005)}), parent.requests);
    Press(3);
    EXPECT_EQ(8, group.dest);
}

struct SRefusedCase {
    const char* name;
    const char* keys;  // key 1 is the take under test, key 2 a helper
    // Puts the panel into the refusing state after it is online. It is null where the mere
    // presence of key 2 is enough, as with an Enable key that nobody holds.
    std::function<void(CLcdPanel*)> before;
};

TEST_P(LcdPress, RefusedTakesSoundTheBuzzerAndRequestNothing)
{
    const std::string take = Key(1, "bT = \"Source\" bV = 2");
    const SRefusedCase cases[] = {
        {"EnableNotHeld", "bT = \"Enable\"", nullptr},
        {"LockedSubpanel", "bT = \"Locks\" bV = 0", [](CLcdPanel* p) { p->OnButtonEvent(2, true); }},
        {"LocallyLockedDestination", "bT = \"Locks\" bV = 1", [](CLcdPanel* p) { p->OnButtonEvent(2, true); }},
        {"PanelLocked", "bT = \"Panel Lock\"", [](CLcdPanel* p) { p->OnButtonEvent(2, true); }},
    };
    for (const SRefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Release();
        ASSERT_NE(nullptr, Bring(take + Key(2, c.keys)));
        if (c.before)
            c.before(panel);
        // The helper key may have sounded the buzzer itself, so its request is read away here and
        // the check after the press sees only the refused take.
        panel->RequiresBuzzer();
        Press(1);
        EXPECT_TRUE(Buzzed());
        EXPECT_TRUE(parent.requests.empty());
    }
}

TEST_P(LcdPress, EnableHeldLetsTheTakeThrough)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Source\" bV = 2") + Key(2, "bT = \"Enable\"") + Key(3, "bT = \"Enable\"")));
    // Only the down event is sent, so the key stays held while key 1 is pressed.
    panel->OnButtonEvent(2, true);
    Press(1);
    EXPECT_TRUE(parent.requests.empty());  // every Enable key must be held
    panel->OnButtonEvent(3, true);
    Press(1);
    EXPECT_EQ((std::vector<SRequest>{Take(1, 0, 3)}), parent.requests);
}

// A bV of 0 means no limit, and stepping wraps between destinations 63 and 0. Otherwise bV is the
// limit, counted from 1: with defDest = 8 and bV = 10 the destination goes from 7 to 8, then 9,
// and stays at 9. Stepping down from 4 with bV = 3 stops at 2 in the same way.
TEST_P(LcdPress, StepsThroughDestinations)
{
    const struct {
        int defDest;
        const char* key;
        std::vector<int> after;  // destination after each press
    } cases[] = {
        {64, "bT = \"Next Destination\" bV = 0", {0, 1}},
        {8, "bT = \"Next Destination\" bV = 10", {8, 9, 9}},
        {1, "bT = \"Previous Destination\" bV = 0", {63, 62}},
        {5, "bT = \"Previous Destination\" bV = 3", {3, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case needs its own menu file and default destination, so the previous panel is
        // released first.
        Release();
        ASSERT_NE(nullptr, Bring(Key(1, c.key), "object KnownSubpanels() { obj Subpanel(1) { defDest = " +
                                                    std::to_string(c.defDest) + " defLvl = 3 } }\n"));
        for (int d : c.after) {
            Press(1);
            EXPECT_EQ(d, panel->GetSubPanel(0).Dest);
        }
    }
}

// The requested state is the reverse of the current one, so the enabled lock is asked to be
// disabled. The second press asks for enabled again, which shows that the accepted request changed
// the state the key works from. Only a request that the parent refuses sounds the buzzer.
TEST_P(LcdPress, LocksAskTheSystemForTheOppositeState)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Locks\" bV = 2")));
    rt.SetLock(0, LOCK_ENABLED, nullptr);
    Press(1);
    EXPECT_EQ((std::vector<SRequest>{{"lock", LOCK_DISABLED, 0, 0}}), parent.requests);
    EXPECT_FALSE(Buzzed());
    parent.lockResult = false;
    Press(1);
    EXPECT_EQ((SRequest{"lock", LOCK_ENABLED, 0, 0}), parent.requests.back());
    EXPECT_TRUE(Buzzed());
}

TEST_P(LcdPress, LastMenuGoesBackToThePreviousMenu)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Last Menu\"") + Key(2, "bT = \"Primary Menu\" bV = 3")));
    // No menu has been left yet, so the key must keep the panel on menu 0.
    Press(1);
    EXPECT_EQ(0, panel->GetPrimaryMenu());
    Press(2);
    EXPECT_EQ(2, panel->GetPrimaryMenu());
    Press(1);
    EXPECT_EQ(0, panel->GetPrimaryMenu());
}

// Pressing a Source Preset key again clears the preset, and Take without a preset asks for
// nothing. Take and Take Level Preset leave the preset in place, while Take Clear and Dest Src
// Take Clr remove it after the take.
TEST_P(LcdPress, PresetsAndTakes)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Source Preset\" bV = 3") + Key(2, "bT = \"Take\"") +
                             Key(3, "bT = \"Take Level Preset\" bV = 16") +
                             Key(4, "bT = \"Take Level Preset\" bV = 15") + Key(5, "bT = \"Take Clear\"") +
                             Key(6, "bT = \"Dest Src Take Clr\" bV = 6")));
    Press(1);
    Press(1);
    EXPECT_EQ(SRCDEST_NONE, panel->GetSubPanel(0).PresetSource);
    Press(2);
    EXPECT_TRUE(parent.requests.empty());
    panel->UpdatePanel();
    EXPECT_EQ(panel->GetColours().preset_off, panel->Button[1].PeekColour());

    Press(1);
    Press(3);  // level 16: nothing
    EXPECT_TRUE(parent.requests.empty());
    Press(4);
    Press(2);
    Press(5);
    // The level key sends only its own level, bV = 15 giving bit 14 or 0x4000; the two later takes
    // use the subpanel's mask 3.
    EXPECT_EQ((std::vector<SRequest>{Take(2, 0, 0x4000), Take(2, 0, 3), Take(2, 0, 3)}), parent.requests);
    EXPECT_EQ(SRCDEST_NONE, panel->GetSubPanel(0).PresetSource);  // Take Clear cleared it
    Press(1);
    // Source 2 is preset again, and key 6 takes it to destination 5, which also becomes the
    // subpanel's destination.
    Press(6);
    EXPECT_EQ(Take(2, 5, 3), parent.requests.back());
    EXPECT_EQ(5, panel->GetSubPanel(0).Dest);
    EXPECT_EQ(SRCDEST_NONE, panel->GetSubPanel(0).PresetSource);
}

TEST_P(LcdPress, PresetStepKeys)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Next Source Preset\" bV = 0") +
                             Key(2, "bT = \"Prev Source Preset\" bV = 0") + Key(3, "bT = \"Preset Clear\"") +
                             Key(4, "bT = \"Next Source Preset\" bV = 2") + Key(5, "bT = \"Source Preset\" bV = 1")));
    Press(1);
    EXPECT_EQ(0, panel->GetSubPanel(0).PresetSource);
    Press(2);
    EXPECT_EQ(63, panel->GetSubPanel(0).PresetSource);  // wraps to the last source
    Press(1);
    EXPECT_EQ(0, panel->GetSubPanel(0).PresetSource);
    Press(5);
    Press(5);
    Press(2);
    EXPECT_EQ(63, panel->GetSubPanel(0).PresetSource);  // no preset: the last source
    // Key 5 presets source 0, so that key 4 has one step left before its limit, bV = 2, which is
    // source 1.
    Press(5);
    Press(4);
    EXPECT_EQ(1, panel->GetSubPanel(0).PresetSource);
    Press(4);
    EXPECT_EQ(1, panel->GetSubPanel(0).PresetSource);  // stops at its limit
}

TEST_P(LcdPress, SalvoOutputMonitorAndUnassignedKeys)
{
    // Only the first output monitor gets a destination. Its key takes to destination 40 instead of
    // the subpanel's, whereas the key for the second asks for nothing and stays silent. Key 4 has
    // a bV but no function, and that does sound the buzzer.
    router.SetOutputMonitorDest(0, 40);
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"System Salvo\" bV = 2") + Key(2, "bT = \"Output Monitor 1\" bV = 3") +
                             Key(3, "bT = \"Output Monitor 2\" bV = 3") + Key(4, "bV = 3")));
    Press(1);
    Press(2);
    Press(3);  // no second monitor: nothing
    EXPECT_EQ((std::vector<SRequest>{{"salvo", 1, 0, 0}, Take(2, 40, 3)}), parent.requests);
    EXPECT_FALSE(Buzzed());
    Press(4);
    EXPECT_TRUE(Buzzed());
    // Without a local router the same monitor key is refused with a buzz, unlike a monitor that
    // merely has no destination.
    pm.SetLocalRouter(nullptr);
    Release();
    ASSERT_NE(nullptr, Bring(Key(2, "bT = \"Output Monitor 1\" bV = 3")));
    Press(2);
    EXPECT_TRUE(Buzzed());
    EXPECT_TRUE(parent.requests.empty());
}

// The mask sent is what subpanel, source and destination have in common. Levels V, A and B are
// bits 0, 1 and 2: subpanel 0x3, source AB 0x6 and destination VA 0x3 leave 0x2. The indexes are
// renumbered on the way out, so sRm = 10 and dRm = 20 become 9 and 19 in the request, while the
// trace line counts from 1.
TEST_P(LcdPress, SetRouteDropsInvalidLevelsRenumbersAndTraces)
{
    const std::string names =
        "object KnownSources() { numSources = 4 obj Source(2) { sLevels = AB sRm = 10 } obj Source(3) { sLevels = B } }\n"
        "object KnownDestinations() { numDestinations = 4 obj Destination(1) { dLevels = VA dRm = 20 } }\n"
        "object KnownLevels() { numLevels = 3 }\n";
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Source\" bV = 2") + Key(2, "bT = \"Source\" bV = 3"),
                             kSubpanel + names));
    TraceEnable(TRACE_TAKE);
    testing::internal::CaptureStdout();
    Press(1);
    Press(2);  // valid on B only, which destination 1 does not have: dropped
    const std::string out = testing::internal::GetCapturedStdout();
    TraceDisable(TRACE_TAKE);
    EXPECT_EQ((std::vector<SRequest>{Take(9, 19, 0x0002)}), parent.requests);
    EXPECT_NE(std::string::npos, out.find("PANEL_XPT: Panel 5 DST 1 SRC 2 L2 remapped to DST 20 SRC 10 L2\n")) << out;
    EXPECT_FALSE(panel->SetRoute(64, 0, 1));
    EXPECT_FALSE(panel->SetRoute(0, 64, 1));
}

TEST_P(LcdPress, ModelsAndKeyPositions)
{
    // File key n lands in Buttons[n - 1]. Model 35 has 32 keys, yet 9 and 25 stay without a
    // function, so its usable positions are not simply the first 32.
    const std::string keys = Key(9, "bT = \"Source\" bV = 1") + Key(12, "bT = \"Source\" bV = 2") +
                             Key(25, "bT = \"Source\" bV = 3") + Key(41, "bT = \"Source\" bV = 4");
    ASSERT_NE(nullptr, Bring(keys, kSubpanel, PANEL_MODEL_35));
    EXPECT_EQ(32, panel->GetPanelKeys());
    EXPECT_EQ(0, panel->GetMenu(0).Buttons[8].Function);
    EXPECT_EQ(KF_SOURCE, panel->GetMenu(0).Buttons[11].Function);
    EXPECT_EQ(0, panel->GetMenu(0).Buttons[24].Function);
    EXPECT_EQ(0, panel->GetMenu(0).Buttons[40].Function);
    Release();

    const struct {
        ePanelType model;
        bool ok;
        int keys;
    } models[] = {{PANEL_MODEL_24, true, 16}, {PANEL_MODEL_25, true, 32}, {PANEL_MODEL_26, true, 48},
                  {PANEL_MODEL_35, true, 32}, {PANEL_MODEL_27, false, 0},  {PANEL_MODEL_30, false, 0},
                  {PANEL_MODEL_13, false, 0}, {PANEL_MODEL_28, false, 0}};
    ASSERT_TRUE(Load(MenuFile(keys), GetParam()));
    // One object goes through all the models, so a refused Init must also undo the valid state
    // left by an earlier good one, as when 27 follows 35.
    CLcdPanel lcd;
    for (const auto& m : models) {
        SCOPED_TRACE(m.model);
        EXPECT_EQ(m.ok, lcd.Init(3, Model(m.model), &parent, config.get(), PanelTable()));
        EXPECT_EQ(m.ok, lcd.IsPanelValid());
        if (m.ok) {
            EXPECT_EQ(m.keys, lcd.GetPanelKeys());
        }
    }
    EXPECT_FALSE(lcd.Init(3, Model(PANEL_MODEL_26), &parent, config.get(), nullptr));
    EXPECT_FALSE(lcd.Init(3, Model(PANEL_MODEL_26), nullptr, config.get(), PanelTable()));
    EXPECT_FALSE(lcd.Init(3, Model(PANEL_MODEL_26), &parent, nullptr, PanelTable()));
    EXPECT_EQ(PANEL_CLASS_NONE, CPanel::GetPanelTypeClass(PANEL_MODEL_27));
    EXPECT_EQ(PANEL_CLASS_XY, CPanel::GetPanelTypeClass(PANEL_MODEL_30));
    EXPECT_EQ(PANEL_CLASS_LCD, CPanel::GetPanelTypeClass(PANEL_MODEL_35));
}

// Every TEST_P above runs once for each form, so a new test needs no code of its own to cover
// both.
INSTANTIATE_TEST_SUITE_P(Forms, LcdPress, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

}  // namespace
}  // namespace panel_test
