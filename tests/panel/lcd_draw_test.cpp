// What LCD keys show: text and colour index of every function, third rows,
// breakaway colours, salvo tallies, and that each change is read once.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Colour table entries 1..19 with distinct colour indexes where it matters:
// source_off 2, source_on 8, preset_off 1, preset_on 7, dest_off 4, dest_on
// 5, lock_off 1, lock_on 6, display 3, take 3, salvo_off 2, salvo_on 8,
// other_off 3, other_on 7, level_off 1, level_on 5.
std::string Colours(int otherOnCv = 10)
{
    // otherOnCv fills entry 17 (array index 16), the one behind other_on. The default 10 gives it
    // colour index 7, which SourceBreakaway expects; 11 gives 255, which the fallback test further
    // down needs. The other values feed the colours the case tables compare against.
    const int cv[19] = {6, 11, 1, 10, 3, 12, 2, 7, 4, 0, 8, 0, 0, 5, 11, 9, otherOnCv, 1, 12};
    std::string s = "object KnownColours() {";
    for (int i = 0; i < 19; ++i)
        s += " obj Clr(" + std::to_string(i + 1) + ") { cV = " + std::to_string(cv[i]) + " }";
    // Subpanel 1 starts on destination 1 with level mask 3, that is levels 1 and 2. The panel's
    // getters count from 0, so the tests read this back as Dest 0 and Levels 0x0003. Cases that
    // route with mask 3 cover all the selected levels.
    return s + " }\nobject KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\n";
}

// Expected text is written short and filled here to the 15 characters a key shows: "TAKE SRC 6"
// gains five blanks, and an empty string becomes 15 blanks, so a blank key is still compared in
// full. Anything longer is cut at 15.
std::string Pad(const std::string& s)
{
    return (s + std::string(15, ' ')).substr(0, 15);
}

// The helpers are public because the state functions in the case tables reach them through an
// LcdDraw reference from inside a derived test class, where C++ refuses a base's protected
// members. Route takes the source first, SetXPT the destination first; both count from 0, while
// the key numbers given to Down and PressKey count from 1.
class LcdDraw : public PanelRig, public ::testing::WithParamInterface<eForm> {
public:
    // State changes the case tables name.
    void Route(TSrcDest src, TSrcDest dest, TLevel levels) { rt.SetXPT(dest, src, levels, nullptr); }
    void Down(int key) { panel->OnButtonEvent(key, true); }
    // State that lasts only while a key is held needs Down alone: EnableHeld expects colour 7,
    // EnableUp 3.
    void PressKey(int key)
    {
        Down(key);
        panel->OnButtonEvent(key, false);
    }
    void LockDest(TSrcDest dest) { rt.SetLock(dest, LOCK_ENABLED, nullptr); }
    void Monitor(TInput output) { router.SetOutputMonitorDest(0, output); }

protected:
    // Builds a one-off panel file from the key definitions and brings the panel up in the form
    // under test. The result can be null, so callers assert on it before they use the panel.
    CLcdPanel* Bring(const std::string& keys, const std::string& rest = Colours())
    {
        CLcdPanel* p = Online(MenuFile(keys, rest), GetParam());
        // Requests made while coming online must not count as the answer to a test's own key
        // presses.
        parent.requests.clear();
        return p;
    }
};

// One row of the table: a definition for key 1, what happens to the panel or router, and how the
// key must then look.
struct SDrawCase {
    const char* name;
    const char* key;                        // key 1's definition
    // May be null for a key looked at as it comes up; the loop tests for that, since calling an
    // empty std::function throws.
    std::function<void(LcdDraw&)> state;   // before the refresh
    std::string text;                       // 15 characters, or "" for a graphic
    int colour;                             // colour index 0..8
    // -1 marks a text key, whose text is then compared; 0 or more is the expected graphic and text
    // is ignored.
    int graphic;                            // for graphic keys
};

// Each row brings up a panel with its key as key 1, applies its state, refreshes once and compares
// the result. Rows often come in pairs, off and on, so that a colour stuck at one value fails one
// of them.
TEST_P(LcdDraw, EveryFunctionShowsItsTextAndColour)
{
    // Keys 2 to 5 are there for the state functions to press: 2 locks the panel, 3 works the
    // subpanel's lock, 4 presets source 3 and 5 goes to menu 2. The numbers in the PressKey calls
    // below depend on this order.
    const std::string helper = Key(2, "bT = \"Panel Lock\"") + Key(3, "bT = \"Locks\" bV = 0") +
                               Key(4, "bT = \"Source Preset\" bV = 3") + Key(5, "bT = \"Primary Menu\" bV = 2");
    const SDrawCase cases[] = {
        {"PanelLockOff", "bT = \"Panel Lock\"", nullptr, "PANELLOCK", 1, -1},
        {"PanelLockOn", "bT = \"Panel Lock\"", [](LcdDraw& r) { r.PressKey(2); }, "PANELLOCK", 6, -1},
        {"PanelLockLegend", "bT = \"Panel Lock\" bL = \"NO TOUCH\"", nullptr, "NO TOUCH", 1, -1},
        {"LastMenuIsCurrent", "bT = \"Last Menu\"", nullptr, "Menu 1", 7, -1},
        {"LastMenuAfterChange", "bT = \"Last Menu\"", [](LcdDraw& r) { r.PressKey(5); }, "Menu 1", 3, -1},
        {"PrimaryMenuUnnamed", "bT = \"Primary Menu\" bV = 2", nullptr, "Menu  2", 3, -1},
        {"PrimaryMenuCurrent", "bT = \"Primary Menu\" bV = 1", nullptr, "Menu 1", 7, -1},
        {"SecondaryMenuPast50", "bT = \"Secondary Menu\" bV = 51", nullptr, "", 3, -1},
        {"SourceNotRouted", "bT = \"Source\" bV = 1", nullptr, "SRC 1", 2, -1},
        {"SourceOnAllLevels", "bT = \"Source\" bV = 1", [](LcdDraw& r) { r.Route(0, 0, 3); }, "SRC 1", 8, -1},
        {"SourceBreakaway", "bT = \"Source\" bV = 1",
         [](LcdDraw& r) {
             // Destination 1 gets source 1 on level 1 and source 2 on level 2. With both levels
             // selected, source 1 holds only part of them, so its key shows other_on (7) and
             // neither source_on (8) nor source_off (2).
             r.Route(0, 0, 1);
             r.Route(1, 0, 2);
         },
         "SRC 1", 7, -1},
        {"SourcePastTheSources", "bT = \"Source\" bV = 65", nullptr, "", 0, -1},
        {"SourceLegend", "bT = \"Source\" bV = 1 bL = \"CAM A\"", nullptr, "CAM A", 2, -1},
        {"DestinationSelected", "bT = \"Destination\" bV = 1", nullptr, "DST 1", 5, -1},
        {"DestinationOther", "bT = \"Destination\" bV = 2", nullptr, "DST 2", 4, -1},
        {"LevelSelected", "bT = \"Level\" bV = 1", nullptr, "LVL 1", 5, -1},
        {"LevelNotSelected", "bT = \"Level\" bV = 3", nullptr, "LVL 3", 1, -1},
        {"LocksSubpanel", "bT = \"Locks\" bV = 0", [](LcdDraw& r) { r.PressKey(3); }, "LOCK SUBPN", 6, -1},
        {"LocksDest", "bT = \"Locks\" bV = 1", nullptr, "LOCK DEST", 1, -1},
        {"LocksRemote", "bT = \"Locks\" bV = 2",
         [](LcdDraw& r) { r.LockDest(0); }, "LOCK REMT", 6, -1},
        {"LocksProtect", "bT = \"Locks\" bV = 3", [](LcdDraw& r) { r.PressKey(3); }, "LOCK PROT", 1, -1},
        {"LocksPanel", "bT = \"Locks\" bV = 4", nullptr, "PANELLOCK", 1, -1},
        {"LocksOther", "bT = \"Locks\" bV = 6", nullptr, "", 1, -1},
        {"SrcScrollUp", "bT = \"Src Scroll Up\"", nullptr, "", 3, 0},
        {"DstScrollDown", "bT = \"Dst Scroll Down\"", nullptr, "", 3, 1},
        {"DstScrollUp", "bT = \"Dst Scroll Up\"", nullptr, "", 3, 0},
        {"SrcScrollDown", "bT = \"Src Scroll Down\"", nullptr, "", 3, 1},
        {"CurrentSourceNone", "bT = \"Current Source Display\" bV = 2", nullptr, "", 0, -1},
        {"CurrentSource", "bT = \"Current Source Display\" bV = 2 bL = \"XY\"",
         [](LcdDraw& r) { r.Route(2, 1, 3); }, "SRC 3XY", 3, -1},
        {"CurrentDstSrc", "bT = \"Current Dst Src Display\"", [](LcdDraw& r) { r.Route(4, 0, 1); }, "SRC 5", 3,
         -1},
        {"CurrentDestination", "bT = \"Current Destination Display\" bL = \"ZZ\"", nullptr, "DST 1ZZ", 3, -1},
        {"Salvo", "bT = \"System Salvo\" bV = 1", nullptr, "SALVO  1", 2, -1},
        {"EnableUp", "bT = \"Enable\"", nullptr, "ENAB", 3, -1},
        {"EnableHeld", "bT = \"Enable\"", [](LcdDraw& r) { r.Down(1); }, "ENAB", 7, -1},
        {"SrcShiftStatic", "bT = \"Src Shift\" bV = 8", nullptr, "", 3, 0},
        {"SrcShiftOnMenu", "bT = \"Src Shift\" bV = 8 bP = 1", nullptr, "", 3, 1},
        {"DstShiftOnMenu", "bT = \"Dst Shift\" bV = 8 bP = 1", nullptr, "", 3, 1},
        {"SourcePresetOff", "bT = \"Source Preset\" bV = 3", nullptr, "SRC 3", 1, -1},
        {"SourcePresetOn", "bT = \"Source Preset\" bV = 3", [](LcdDraw& r) { r.PressKey(4); }, "SRC 3", 7, -1},
        {"SourcePresetDisplay", "bT = \"Source Preset Display\" bV = 3", [](LcdDraw& r) { r.PressKey(4); },
         "SRC 3", 7, -1},
        {"TakeNothingRouted", "bT = \"Take\"", nullptr, "TAKE", 1, -1},
        {"TakeRouted", "bT = \"Take\"", [](LcdDraw& r) { r.Route(5, 0, 3); }, "TAKE SRC 6", 1, -1},
        {"TakeClearWithPreset", "bT = \"Take Clear\"", [](LcdDraw& r) { r.PressKey(4); }, "TAKE", 3, -1},
        {"TakeLevelRouted", "bT = \"Take Level Preset\" bV = 1", [](LcdDraw& r) { r.Route(5, 0, 1); },
         "LVL 1SRC 6", 1, -1},
        {"TakeLevelNotRouted", "bT = \"Take Level Preset\" bV = 2", nullptr, "LVL 2", 1, -1},
        {"TakeLevelPastTheCount", "bT = \"Take Level Preset\" bV = 17", nullptr, "", 0, -1},
        {"PreviousDestination", "bT = \"Previous Destination\"", nullptr, "PREV DEST", 3, -1},
        {"NextDestination", "bT = \"Next Destination\"", nullptr, "NEXT DEST", 3, -1},
        {"PrevPreset", "bT = \"Prev Source Preset\"", nullptr, "PREV PSRC", 3, -1},
        {"NextPreset", "bT = \"Next Source Preset\"", nullptr, "NEXT PSRC", 3, -1},
        {"OutputMonitorOff", "bT = \"Output Monitor 1\" bV = 3",
         [](LcdDraw& r) { r.Monitor(40); }, "DST 3", 4, -1},
        {"OutputMonitorOn", "bT = \"Output Monitor 1\" bV = 3",
         [](LcdDraw& r) {
             // Output monitor 1 watches the router output with index 40. Key value 3 is lit when
             // source index 2 is routed to that output; the row above sets the monitor without the
             // route and expects the unlit colour.
             r.Monitor(40);
             r.Route(2, 40, 1);
         },
         "DST 3", 5, -1},
        {"OutputMonitorMissing", "bT = \"Output Monitor 2\" bV = 3", nullptr, "", 0, -1},
        {"DestSrcTakeNothingRouted", "bT = \"Dest Src Take\" bV = 2", nullptr, " SRC  --- DST 2", 4, -1},
        {"DestSrcDisplayRouted", "bT = \"Dest Src Display\" bV = 1", [](LcdDraw& r) { r.Route(9, 0, 3); },
         "SRC 10    DST 1", 5, -1},
        {"DestSrcTakeClrPast", "bT = \"Dest Src Take Clr\" bV = 65", nullptr, " SRC  ---  DST ", 4, -1},
        {"OtherFunction", "bT = \"Preset Clear\" bL = \"CLR\"", nullptr, "CLR", 0, -1},
        {"Unassigned", "bV = 4", nullptr, "", 0, -1},
    };
    // All rows share one rig, so each pass lets go of the last panel and resets the router and
    // routes first. Otherwise a route or monitor output left by one row could decide the colour of
    // the next.
    for (const SDrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        Release();
        router.Init();
        ResetRoutes();
        ASSERT_NE(nullptr, Bring(Key(1, c.key) + helper));
        if (c.state)
            c.state(*this);
        panel->UpdatePanel();
        // Graphic 0 and 1 tell the two pictures apart, as with scroll up and scroll down. A key
        // must be of one kind only, so the text branch also checks that it is not a graphic key.
        if (c.graphic >= 0) {
            EXPECT_TRUE(panel->Button[0].IsGrfxButton());
            EXPECT_EQ(c.graphic, panel->GetButtonGrfx(0));
        } else {
            EXPECT_FALSE(panel->Button[0].IsGrfxButton());
            EXPECT_EQ(Pad(c.text), Text(1));
        }
        // The same key asked for twice: the rig counts keys from 1, the panel from 0. Both must
        // give the same index.
        EXPECT_EQ(c.colour, ColourIndex(1));
        EXPECT_EQ(c.colour, panel->GetButtonTallyColour(0));
    }
}

// A key value the file gives and the card refuses (a level past the levels,
// a destination past the destinations, a subpanel past 7) shows and does
// what the key's function gives for it, never what it gives for item 1.
struct SRefusedKeyCase {
    // As SDrawCase, but without a graphic: these keys are all text keys, and each has exactly one
    // value that the card refuses.
    const char* name;
    const char* key;
    std::function<void(LcdDraw&)> state;
    std::string text;
    int colour;
};

// Where a row has a state, it is one that would light or fill the key if the refused value were
// taken as item 1 or subpanel 1. The expected look is the unlit or blank one, so such a fallback
// would show up.
TEST_P(LcdDraw, RefusedKeyValuesShowAndDoWhatTheirFunctionGives)
{
    const SRefusedKeyCase cases[] = {
        {"LevelPastTheLevels", "bT = \"Level\" bV = 17", nullptr, "Level 17", 1},
        {"DestSrcDisplayPastTheDestinations", "bT = \"Dest Src Display\" bV = 65",
         [](LcdDraw& r) { r.Route(9, 0, 3); }, " SRC  ---  DST ", 4},
        {"SourceOfNoSubpanel", "bT = \"Source\" bV = 1 sPI = 8", [](LcdDraw& r) { r.Route(0, 0, 3); }, "SRC 1", 2},
        {"DestinationOfNoSubpanel", "bT = \"Destination\" bV = 1 sPI = 8", nullptr, "DST 1", 4},
        {"LevelOfNoSubpanel", "bT = \"Level\" bV = 1 sPI = 8", nullptr, "LVL 1", 1},
        {"TakeOfNoSubpanel", "bT = \"Take\" sPI = 8",
         [](LcdDraw& r) {
             // A source routed to destination 1 and a preset waiting on subpanel 1: a Take key
             // wrongly tied to that subpanel would show "TAKE SRC 6", and its press would have
             // something to take.
             r.Route(5, 0, 3);
             r.PressKey(4);
         },
         "TAKE", 1},
        {"DestSrcTakeOfNoSubpanel", "bT = \"Dest Src Take\" bV = 1 sPI = -2",
         [](LcdDraw& r) {
             // Source 10 is on destination 1, yet the key must show dashes for the source: without
             // a subpanel there are no selected levels to read it from.
             r.Route(9, 0, 3);
             r.PressKey(4);
         },
         " SRC  --- DST 1", 4},
        {"CurrentDstSrcOfNoSubpanel", "bT = \"Current Dst Src Display\" sPI = 8", [](LcdDraw& r) { r.Route(4, 0, 1); },
         "", 0},
    };
    for (const SRefusedKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Release();
        ResetRoutes();
        ASSERT_NE(nullptr, Bring(Key(1, c.key) + Key(4, "bT = \"Source Preset\" bV = 3")));
        // Exactly one refusal: key 1's bad value was noticed, and nothing else in the file, key 4
        // included, was turned down.
        EXPECT_EQ(1, config->GetRefusalCount());
        if (c.state)
            c.state(*this);
        panel->UpdatePanel();
        EXPECT_EQ(Pad(c.text), Text(1));
        EXPECT_EQ(c.colour, ColourIndex(1));
        // Subpanel 1 stays on destination 1 with levels V and A; nothing is asked.
        parent.requests.clear();
        PressKey(1);
        // front() on an empty list is no danger here: googletest evaluates the streamed message
        // only when the check fails, and then the list has an entry.
        EXPECT_TRUE(parent.requests.empty()) << parent.requests.front();
        EXPECT_EQ(0, panel->GetSubPanel(0).Dest);
        EXPECT_EQ(0x0003, panel->GetSubPanel(0).Levels);
    }
}

// The last five characters of a Dest Src key hold the destination's name, the first ten the
// source's. Key 4 names destination 4 of 3, so it gets the placeholder " DST ".
TEST_P(LcdDraw, ThirdRowsShortenDestinationNames)
{
    const std::string names =
        "object KnownDestinations() { numDestinations = 3\n"
        "  obj Destination(1) { dN = \"STUDIO 2 A\" } obj Destination(2) { dN = \"CAM 4\" }\n"
        "  obj Destination(3) { dN = \"VTR-1 B\" } }\n"
        "object KnownSources() { numSources = 2 obj Source(2) { sN = \"CAMERA TWO\" } }\n"
        "object KnownLevels() { numLevels = 2 }\n";
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Dest Src Take\" bV = 1") + Key(2, "bT = \"Dest Src Take\" bV = 2") +
                                 Key(3, "bT = \"Dest Src Display\" bV = 3") +
                                 Key(4, "bT = \"Dest Src Take Clr\" bV = 4"),
                             Colours() + names));
    // Source 2 to destination 2 on both levels, so only key 2 shows a source: "CAMERA TWO" fills
    // the first ten characters and "CAM 4" follows directly.
    rt.SetXPT(1, 1, 3, nullptr);
    panel->UpdatePanel();
    EXPECT_EQ(" SRC  --- STU2A", Text(1));
    EXPECT_EQ("CAMERA TWOCAM 4", Text(2));
    EXPECT_EQ(" SRC  --- VTR1B", Text(3));
    EXPECT_EQ(" SRC  ---  DST ", Text(4));
    // The flag is up for key 4 too, as its placeholder row is not blank.
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(panel->RequiresThirdRowUpdate(k));
    // Five characters and the terminating null. The pairs below show the rule: a name of up to
    // five is kept and padded, a longer one loses its spaces and dashes, and if still too long
    // keeps its first three and last two characters. "STUDIO 12 A" becomes "STUDIO12A", then
    // "STU2A"; "VTR-1 B" fits once stripped, as "VTR1B".
    char out[6];
    const struct {
        const char* in;
        const char* out;
    } shorten[] = {{"STUDIO 12 A", "STU2A"}, {"STUDIO 2 A", "STU2A"}, {"CAM 4", "CAM 4"}, {"VTR-1 B", "VTR1B"},
                   {"AB", "AB   "},         {"A B C D", "ABCD "},     {"", "     "}};
    for (const auto& s : shorten) {
        CLcdPanel::ShortenName(s.in, out);
        EXPECT_STREQ(s.out, out) << s.in;
    }
}

// The third-row flag stays up once the row was first shown: a row whose
// text changes while it stays non-blank (or blank) must still go with the
// legend, and a forced update must resend it. The legend's own flag is the
// one that reading clears.
TEST(LcdKey, ThirdRowFlagGoesWithEveryLegendChange)
{
    // A key on its own, without a panel, so that each flag changes only through the calls made
    // here.
    CButton k;
    k.Init(BT_LCD);
    EXPECT_FALSE(k.RequiresThirdRowUpdate()) << "blank row at start";
    // Ten characters of legend, then "CAM 1" as the third row.
    k.StoreText("ABCDEFGHIJCAM 1");
    EXPECT_TRUE(k.RequiresThirdRowUpdate());
    EXPECT_EQ("ABCDEFGHIJCAM 1", std::string(k.GetButtonText()));
    EXPECT_FALSE(k.RequiresTextUpdate()) << "reading the legend clears its flag";
    k.StoreText("ABCDEFGHIJCAM 1");
    EXPECT_FALSE(k.RequiresTextUpdate()) << "an unchanged legend is not a change";
    k.StoreText("ABCDEFGHIJCAM 2");
    EXPECT_TRUE(k.RequiresTextUpdate());
    EXPECT_TRUE(k.RequiresThirdRowUpdate()) << "the changed row goes with the legend";
    // Read only to clear the legend's flag, so that the next check can credit ForceUpdate with
    // raising it.
    k.GetButtonText();
    k.ForceUpdate();
    EXPECT_TRUE(k.RequiresTextUpdate());
    EXPECT_TRUE(k.RequiresThirdRowUpdate()) << "a forced update resends the row";
    // Ten characters leave nothing for the third row. The flag must stay up all the same, or the
    // old row would remain on the key.
    k.StoreText("ABCDEFGHIJ");
    EXPECT_TRUE(k.IsThirdRowBlank());
    EXPECT_TRUE(k.RequiresThirdRowUpdate()) << "a row that went blank is sent blank";
    k.Init(BT_LCD);
    EXPECT_FALSE(k.RequiresThirdRowUpdate()) << "a new lending starts with a blank row";
}

// The same breakaway as in SourceBreakaway, but with other_on at 255, outside the colour indexes 0
// to 8. The key must then use source_on and not pass 255 on.
TEST_P(LcdDraw, BreakawayColourFallsBackWhenOtherOnIs255)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Source\" bV = 1"), Colours(11)));
    rt.SetXPT(0, 0, 1, nullptr);
    rt.SetXPT(0, 1, 2, nullptr);
    panel->UpdatePanel();
    EXPECT_EQ(255, panel->GetColours().other_on);
    EXPECT_EQ(8, ColourIndex(1));  // source_on
}

class LcdClock : public LcdDraw {};

TEST_P(LcdDraw, SalvoKeyShowsItsTallyForOneSecond)
{
    // The second base lies 16 below the 32-bit limit, so a 32-bit clock wraps while the tally is
    // lit: base + 999 becomes 983. A comparison of plain times, not of their difference, would
    // fail there.
    for (PlatformTime base : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(base);
        Release();
        SetClock(base);
        ASSERT_NE(nullptr, Bring(Key(1, "bT = \"System Salvo\" bV = 3")));
        Press(1);
        // 999 ms is the last moment the tally is lit; at 1000 it must be off.
        SetClock(base + 999);
        panel->UpdatePanel();
        EXPECT_EQ(8, ColourIndex(1));
        SetClock(base + 1000);
        panel->UpdatePanel();
        EXPECT_EQ(2, ColourIndex(1));
        parent.salvoResult = false;  // a refused salvo shows nothing
        Press(1);
        panel->UpdatePanel();
        EXPECT_EQ(2, ColourIndex(1));
        // Put back for the second pass, whose first press would otherwise be refused and never
        // light the key.
        parent.salvoResult = true;
    }
}

TEST_P(LcdDraw, EveryChangeIsReadOnce)
{
    ASSERT_NE(nullptr, Bring(Key(1, "bT = \"Take\"") + Key(2, "bT = \"Source\" bV = 6") +
                             Key(3, "bT = \"Source\" bV = 7") + Key(4, "bT = \"Destination\" bV = 1") +
                             Key(5, "bT = \"Src Scroll Up\"") + Key(6, "bT = \"Panel Lock\"")));
    // Numbers, counted from 1, of the keys among all 80 with a text, colour or graphic still to be
    // sent.
    auto pending = [this]() {
        std::vector<int> keys;
        for (int k = 0; k < 80; ++k)
            if (panel->RequiresTextUpdate(k) || panel->RequiresTallyColourUpdate(k) || panel->RequiresGrfxUpdate(k))
                keys.push_back(k + 1);
        return keys;
    };
    panel->UpdatePanel();
    EXPECT_EQ(std::vector<int>{}, pending());
    // Source 6 goes to subpanel 1's destination on both its levels. Key 3 (source 7) and the
    // destination key look the same as before and must stay out of the list.
    rt.SetXPT(0, 5, 3, nullptr);
    panel->UpdatePanel();
    EXPECT_EQ((std::vector<int>{1, 2}), pending());  // the take legend and the source colour
    // Reading key 1's text and, below, key 2's colour clears what was pending for each. Index 80
    // is one past the last key and gives null.
    EXPECT_EQ(Pad("TAKE SRC 6"), std::string(panel->GetButtonText(0)));
    EXPECT_EQ(nullptr, panel->GetButtonText(80));
    EXPECT_EQ(8, panel->GetButtonTallyColour(1));
    EXPECT_EQ(std::vector<int>{}, pending());
    // Refreshing again with the same routes must not raise the flags anew, or each refresh would
    // send every key again.
    panel->UpdatePanel();
    EXPECT_EQ(std::vector<int>{}, pending());
    panel->ForceUpdate(4);  // the scroll key's graphic goes again, not a text
    EXPECT_TRUE(panel->RequiresGrfxUpdate(4));
    EXPECT_FALSE(panel->RequiresTextUpdate(4));
    // Clears the graphic forced just above, which would otherwise put key 5 in the last list.
    Drain();
    Press(6);  // a refused press and a lock change: only the lock key changes
    panel->UpdatePanel();
    EXPECT_EQ(std::vector<int>{6}, pending());
}

// Runs every LcdDraw test once for each panel form; Bring hands the form on through GetParam. The
// LcdKey test needs no panel and runs once.
INSTANTIATE_TEST_SUITE_P(Forms, LcdDraw, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

}  // namespace
}  // namespace panel_test
