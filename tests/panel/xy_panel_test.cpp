// XY panels: keys and windows per model, key maps, name entry, presets,
// scroll lists, lamps and windows, on files read plain and packed.
#include <gtest/gtest.h>

#include <string>

#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Numbers in the file count from 1 and the controller's from 0, so defDest = 1 is the destination
// 0 seen in the expected takes. defLvl = 3 is a mask: levels 1 and 2 are on, and switching level 2
// off leaves 0x0001.
const std::string kSubpanel = "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\n";

// The display number and disDest count from 1, so Display(1, 0, 6, 1) sets window 0 to destination
// 5. A disDest of 0 therefore becomes index -1, which the out-of-range test relies on.
std::string Display(int n, int type, int dest, int level)
{
    return " obj Display(" + std::to_string(n) + ") { disType = " + std::to_string(type) +
           " disDest = " + std::to_string(dest) + " disLvl = " + std::to_string(level) + " }\n";
}
std::string Displays(const std::string& d)
{
    return "object KnownDisplays() {\n" + d + "}\n";
}

class XyPanel : public PanelRig, public ::testing::WithParamInterface<eForm> {
protected:
    // The panel of an earlier call is given back before the next file is loaded, so a test can
    // loop over models. Everything in `rest` replaces the default subpanel block, which is why
    // callers with displays of their own put kSubpanel in front again.
    CXyPanel* Bring(ePanelType model, const std::string& keys, const std::string& rest = kSubpanel)
    {
        Release();
        return OnlineXy(MenuFile(keys, rest), GetParam(), model);
    }
    // Press and release are both sent, so no key stays held between steps. XPress and Lamp take
    // 1-based positions, while Button, GetButtonWindow and the Remap calls are 0-based: XPress(20)
    // and Lamp(20) both mean index 19.
    void XPress(int key)  // key position, 1-based as on the bus
    {
        xy->OnButtonEvent(key, true);
        xy->OnButtonEvent(key, false);
    }
    // Only the first ten characters are compared, so expected texts are padded with blanks to ten.
    // The text is peeked at, not recomputed: call Refresh first, or the window still holds its
    // earlier text.
    std::string Win(int w) { return std::string(xy->Button[w].PeekText()).substr(0, 10); }
    int Lamp(int key) { return xy->Button[key - 1].PeekColour(); }
    // Plays one polling round: the panel first works out its new state, then the text and lamp
    // colour of each key are fetched. The fetch matters by itself, since it is what clears pending
    // window updates and ends an error text that is shown for one round. All board positions are
    // read, so the model's key count is not needed.
    void Refresh()
    {
        xy->UpdatePanel();
        for (int k = 0; k < BUTTON_BOARD_KEYS; ++k) {
            xy->GetButtonText(k);
            xy->GetButtonTallyColour(k);
        }
    }
};

TEST_P(XyPanel, KeysAndWindowsPerModel)
{
    // Ranges are 0-based and inclusive, with windows coming first. Model 36 reads as windows 0 to
    // 2, lamps 3 to 14 and press-only keys from 15 on. windowKeys is how many windows are also
    // keys: model 33 has nine windows but only the first eight belong to a key, so window 8 must
    // give -1.
    const struct {
        ePanelType model;
        int keys, windows, tallyFrom, tallyTo, pressFrom, windowKeys;
    } models[] = {
        {PANEL_MODEL_28, 29, 2, 2, 28, -1, 0},  {PANEL_MODEL_29, 20, 0, 0, 19, -1, 0},
        {PANEL_MODEL_30, 40, 0, 0, 39, -1, 0},  {PANEL_MODEL_31, 80, 0, 0, 79, -1, 0},
        {PANEL_MODEL_32, 40, 8, 8, 39, -1, 8},  {PANEL_MODEL_33, 44, 9, 9, 19, 20, 8},
        {PANEL_MODEL_34, 36, 9, 9, 10, 11, 0},  {PANEL_MODEL_36, 47, 3, 3, 14, 15, 0},
    };
    for (const auto& m : models) {
        SCOPED_TRACE(m.model);
        ASSERT_NE(nullptr, Bring(m.model, ""));
        EXPECT_EQ(m.keys, xy->GetPanelKeys());
        EXPECT_EQ(m.windows, xy->GetWindowCount());
        // The loop runs to 80 for each model, not to its key count, so positions past the last key
        // are checked too: they must read as press-only and belong to no window.
        for (int k = 0; k < 80; ++k) {
            tButtonType want = BT_PRESSONLY;
            if (k < m.windows)
                want = BT_WINDOWTALLY;
            else if (k >= m.tallyFrom && k <= m.tallyTo)
                want = BT_TALLY;
            EXPECT_EQ(want, xy->Button[k].GetButtonType()) << "key " << k;
            EXPECT_EQ(k < m.windowKeys ? k : -1, xy->GetButtonWindow(k));
        }
        (void)m.pressFrom;
    }
    // Model 34's fixed windows, whatever the file says.
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_34, "", kSubpanel + Displays(Display(6, 1, 1, 0) + Display(9, 2, 1, 0))));
    // Displays 6 and 9 of the file aim at windows 5 and 8, yet both show the model's own text.
    EXPECT_EQ("         -", Win(5));
    EXPECT_EQ("--------  ", Win(6));
    EXPECT_EQ("----------", Win(8));
    EXPECT_EQ(4, xy->GetWindow(3).Type);
    EXPECT_EQ(4, xy->GetWindow(3).Level);
    // Model 28 translates the file's types.
    const int translated[][2] = {{1, 1}, {2, 7}, {3, 2}, {4, 3}, {5, 8}, {6, 0}, {0, 0}};
    // Each pair is the type in the file and the type the window must end up with. Types 6 and 0
    // both give 0. Display 2 is window 1, hence the index below.
    for (const auto& t : translated) {
        ASSERT_NE(nullptr, Bring(PANEL_MODEL_28, "", kSubpanel + Displays(Display(2, t[0], 1, 0))));
        EXPECT_EQ(t[1], xy->GetWindow(1).Type) << t[0];
    }
    // The rig's panel is given back first, because the rest works on a bare panel initialised by
    // hand against the loaded configuration.
    Release();
    ASSERT_TRUE(Load(MenuFile(""), GetParam()));
    CXyPanel other;
    for (ePanelType refused : {PANEL_MODEL_24, PANEL_MODEL_27, PANEL_MODEL_35, PANEL_MODEL_13})
        EXPECT_FALSE(other.Init(2, Model(refused), &parent, config.get(), nt.GetSystemShortNameTable())) << refused;
    // The same object that has just refused four models accepts one of its own, so a failed Init
    // must leave the panel usable.
    EXPECT_TRUE(other.Init(2, Model(PANEL_MODEL_31), &parent, config.get(), nt.GetSystemShortNameTable()));
}

TEST_P(XyPanel, KeyMapsOfModels33And36)
{
    // Configuration key 5 (index 4) on model 33 is a Level key of level 2.
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_33, Key(5, "bT = \"Level\" bV = 2") + Key(2, "bT = \"Level\" bV = 4")));
    // Index 1 is mapped to index 4, so key 5 acts and level 2 leaves the mask: 0x0003 becomes
    // 0x0001. Without the map, key 2 would add level 4 and give 0x000B.
    XPress(2);  // position 1
    EXPECT_EQ(0x0001, xy->GetSubPanel(0).Levels);  // level 2 went off; level 4 untouched
    Refresh();
    // The lamp has to be looked up through the tally map as well, since the state belongs to
    // configuration index 4 and not to the position pressed.
    EXPECT_EQ(BT_TALLY_OFF, xy->GetButtonTallyColour(xy->RemapButtonTally(1)));
    XPress(2);
    xy->UpdatePanel();
    EXPECT_EQ(4, xy->RemapButtonTally(1));
    EXPECT_EQ(BT_TALLY_ON, xy->GetButtonTallyColour(xy->RemapButtonTally(1)));

    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, Key(12, "bT = \"Level\" bV = 2")));
    // Model 36 has separate maps for presses and lamps: position 9 presses as index 11 but lights
    // as index 9. Using one map for both would break one of these two checks.
    EXPECT_EQ(11, xy->RemapButtonPress(9));
    EXPECT_EQ(9, xy->RemapButtonTally(9));
    XPress(10);  // position 9 acts as key 12
    EXPECT_EQ(0x0001, xy->GetSubPanel(0).Levels);
}

// Model 36: window 1 shows subpanel 0's typed text (type 6); keys from 16 on
// are press-only and not remapped.
std::string StringKeys()
{
    // An "Add String/Character" key carries two texts: bV is used when no entry has been started,
    // and bL is appended once one has. Key 17 therefore gives "SDST" first and "1" afterwards.
    return Key(16, "bT = \"Add String\" bV = \"SSRC\"") + Key(17, "bT = \"Add String/Character\" bV = \"SDST\" bL = \"1\"") +
           Key(18, "bT = \"Add String/Character\" bV = \"X\" bL = \"2\"") + Key(19, "bT = \"Take\"") +
           Key(20, "bT = \"Delete Last Character\"") + Key(21, "bT = \"Append String\" bV = \"ABCDEFG\"") +
           Key(22, "bT = \"Preset Clear\"") + Key(23, "bT = \"Destination Mode\"") +
           Key(24, "bT = \"Add String\" bV = \"NOPE\"") + Key(25, "bT = \"Take Clear\"");
}

TEST_P(XyPanel, NameEntryTakesTheSourceOfExactlyThatName)
{
    // Keys 16, 18 and 17 build "SSRC", "SSRC2" and "SSRC21". Deleting one character leaves a name
    // that is also the start of others, so the take shows that the whole name is compared.
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, StringKeys()));
    XPress(16);
    XPress(18);  // started by a string key: the character is appended
    XPress(17);
    EXPECT_STREQ("SSRC21", xy->GetXySubPanel(0).KeyPressString);
    XPress(20);
    EXPECT_STREQ("SSRC2", xy->GetXySubPanel(0).KeyPressString);
    Refresh();
    EXPECT_EQ("SSRC2     ", Win(1));
    XPress(19);
    EXPECT_EQ((std::vector<SRequest>{Take(1, 0, 3)}), parent.requests);  // SSRC2, not SSRC21
    XPress(25);  // Take Clear: the text goes and so does the preset
    EXPECT_STREQ("", xy->GetXySubPanel(0).KeyPressString);
    EXPECT_EQ(SRCDEST_NONE, xy->GetSubPanel(0).PresetSource);

    // The earlier take is removed so that the empty check below speaks only for "NOPE", which
    // matches no source: nothing is sent and the window shows the error instead.
    parent.requests.clear();
    XPress(24);
    XPress(19);
    EXPECT_TRUE(parent.requests.empty());
    Refresh();
    EXPECT_EQ("Srce???   ", Win(1));
    XPress(16);  // the next string key clears the error
    Refresh();
    EXPECT_EQ("SSRC      ", Win(1));
}

TEST_P(XyPanel, StringKeysChangeTheTextAndStopAtTenCharacters)
{
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, StringKeys()));
    XPress(17);  // not started by a string key: the key's text
    EXPECT_STREQ("SDST", xy->GetXySubPanel(0).KeyPressString);
    XPress(17);
    EXPECT_STREQ("SDST1", xy->GetXySubPanel(0).KeyPressString);
    // "SDST1" already has five characters, so only five of the seven in "ABCDEFG" fit. The text is
    // cut at ten, not refused as a whole, and later keys add nothing.
    XPress(21);
    EXPECT_STREQ("SDST1ABCDE", xy->GetXySubPanel(0).KeyPressString);
    XPress(21);
    XPress(18);
    EXPECT_STREQ("SDST1ABCDE", xy->GetXySubPanel(0).KeyPressString);
    // Twelve deletes for ten characters: the last two meet an empty text and must do nothing.
    for (int i = 0; i < 12; ++i)
        XPress(20);
    EXPECT_STREQ("", xy->GetXySubPanel(0).KeyPressString);
    EXPECT_EQ(0, xy->GetXySubPanel(0).KeyPressState);
    XPress(18);  // state cleared with the last character: the key's text again
    EXPECT_STREQ("X", xy->GetXySubPanel(0).KeyPressString);
    XPress(22);
    EXPECT_STREQ("", xy->GetXySubPanel(0).KeyPressString);
}

TEST_P(XyPanel, DestinationEntryModePerModel)
{
    const std::string keys = Key(36, "bT = \"Add String\" bV = \"SDST5\"") + Key(37, "bT = \"Destination Mode\"") +
                             Key(38, "bT = \"Take\"") + Key(39, "bT = \"Add String\" bV = \"NOWHERE\"");
    // On model 32 a take in destination mode looks the text up among the destinations. "SDST5"
    // becomes index 4, the subpanel moves there, the mode ends and no route is requested.
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_32, keys));
    XPress(37);
    XPress(36);
    XPress(38);
    EXPECT_EQ(4, xy->GetSubPanel(0).Dest);
    EXPECT_FALSE(xy->GetPresetWindow().SrcDestMode);
    EXPECT_TRUE(parent.requests.empty());

    // The same key presses on model 33 also end the mode, but the subpanel keeps destination 0.
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_33, keys));
    XPress(37);
    XPress(36);
    XPress(38);
    EXPECT_EQ(0, xy->GetSubPanel(0).Dest);
    EXPECT_FALSE(xy->GetPresetWindow().SrcDestMode);

    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, keys));
    XPress(37);
    XPress(39);
    XPress(38);
    EXPECT_TRUE(xy->GetPresetWindow().SrcDestMode);  // the mode stays
    Refresh();
    EXPECT_EQ("Dest???   ", Win(1));
    XPress(38);  // no text at all: the error again
    EXPECT_TRUE(xy->GetPresetWindow().ShowError);
}

TEST_P(XyPanel, PresetStepsLimitsAndTypedText)
{
    // bV is the limit of a step key, and 0 means the full range of sources. For a "Source Preset"
    // key it is the 1-based source, and pressing the key again while that source is preset clears
    // it.
    const std::string keys = Key(20, "bT = \"Next Source Preset\" bV = 0") +
                             Key(21, "bT = \"Prev Source Preset\" bV = 0") + Key(22, "bT = \"Next Source Preset\" bV = 3") +
                             Key(23, "bT = \"Prev Source Preset\" bV = 2") + Key(24, "bT = \"Preset Clear\"") +
                             Key(25, "bT = \"Add String\" bV = \"SSRC9\"") + Key(26, "bT = \"Source Preset\" bV = 2");
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, keys));
    // Source index 6 is routed on both levels, which gives the first step a starting point when
    // there is no preset.
    rt.SetXPT(0, 6, 3, nullptr);
    XPress(20);  // no preset, source 7 routed: the one after it
    EXPECT_EQ(7, xy->GetSubPanel(0).PresetSource);
    XPress(24);  // cleared; remembered as the previous preset
    XPress(21);  // restores 8, then steps down
    EXPECT_EQ(6, xy->GetSubPanel(0).PresetSource);
    // With limit 3 the highest index a step can reach is 2. The preset is already at 6, past that,
    // and must stay there instead of being pulled back or wrapped.
    XPress(22);
    XPress(22);  // limit 3: stops below index 2
    EXPECT_EQ(6, xy->GetSubPanel(0).PresetSource);
    // The first press presets index 1 and the second clears it, so the next step starts with no
    // preset. The route is set idle as well, to leave it no source to start from.
    XPress(26);
    XPress(26);
    rt.SetXPT(0, SRCDEST_IDLE, 3, nullptr);
    XPress(23);  // nothing routed, no preset: limit - 1
    EXPECT_EQ(1, xy->GetSubPanel(0).PresetSource);
    XPress(23);
    EXPECT_EQ(1, xy->GetSubPanel(0).PresetSource);  // at its limit: stays
    XPress(26);  // Source Preset 2 == 1: cleared
    XPress(26);
    // From index 1 the first step gives 0, and the second wraps to 63, the last source.
    XPress(21);
    XPress(21);
    EXPECT_EQ(63, xy->GetSubPanel(0).PresetSource);  // wraps at limit 0
    XPress(20);
    EXPECT_EQ(0, xy->GetSubPanel(0).PresetSource);
    // Window 1 (type 6) shows subpanel 0: the typed text is used first.
    XPress(25);
    // The typed "SSRC9" is index 8, so the step gives 9. Had it gone on from the preset 0, the
    // result would be 1. The text is used up by the step.
    XPress(20);
    EXPECT_EQ(9, xy->GetSubPanel(0).PresetSource);
    EXPECT_STREQ("", xy->GetXySubPanel(0).KeyPressString);
}

TEST_P(XyPanel, Model28ShowsAPresetForFiveSeconds)
{
    const std::string keys = Key(3, "bT = \"Source Preset\" bV = 5") + Key(4, "bT = \"Take\"") +
                             Key(5, "bT = \"Add String\" bV = \"NOPE\"");
    const std::string rest = kSubpanel + Displays(Display(1, 4, 1, 0) + Display(2, 2, 1, 0));
    // The second start lies 16 ticks below the 32-bit limit, so the five seconds run across it. A
    // comparison of absolute times would end the preset at the wrong moment there.
    for (PlatformTime base : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(base);
        SetClock(base);
        ResetRoutes();
        ASSERT_NE(nullptr, Bring(PANEL_MODEL_28, keys, rest));
        EXPECT_EQ(3, xy->GetWindow(0).Type);
        EXPECT_EQ(7, xy->GetWindow(1).Type);
        rt.SetXPT(0, 1, 3, nullptr);
        Refresh();
        EXPECT_EQ("SSRC2     ", Win(0));
        EXPECT_EQ("SDST1     ", Win(1));
        // Both windows switch to the preset source, including window 1, which otherwise shows the
        // destination name.
        XPress(3);
        Refresh();
        EXPECT_EQ("SSRC5     ", Win(0));
        EXPECT_EQ("SSRC5     ", Win(1));
        SetClock(base + 4999);
        Refresh();
        EXPECT_EQ("SSRC5     ", Win(0));
        // The limit is exact: 4999 still shows the preset, 5000 does not. The preset itself is
        // dropped, not only its display.
        SetClock(base + 5000);
        Refresh();
        EXPECT_EQ("SSRC2     ", Win(0));
        EXPECT_EQ("SDST1     ", Win(1));
        EXPECT_EQ(SRCDEST_NONE, xy->GetSubPanel(0).PresetSource);

        XPress(3);
        Refresh();
        // Only one second after the new preset, so what ends its display here is the take and not
        // the timeout.
        SetClock(base + 6000);
        XPress(4);  // the take routes the preset: the preset window ends early
        EXPECT_EQ(Take(4, 0, 3), parent.requests.back());
        Refresh();
        EXPECT_EQ("SSRC5     ", Win(0));  // now the routed source
        EXPECT_EQ("SDST1     ", Win(1));

        // A name that matches no source puts the error in both windows for a single round; the
        // second Refresh must already replace it.
        XPress(5);
        XPress(4);
        Refresh();
        EXPECT_EQ("Srce???   ", Win(0));
        EXPECT_EQ("Srce???   ", Win(1));
        Refresh();
        EXPECT_NE("Srce???   ", Win(0));  // once only
    }
}

TEST_P(XyPanel, ScrollListsStepAndSkip)
{
    const std::string keys =
        Key(20, "bT = \"Dest Scroll Key\" bV = 1 obj DestScroll(1) { sDst = 3 } obj DestScroll(2) { sDst = 7 }") +
        Key(21, "bT = \"Dest Scroll Key\" bV = 2") + Key(22, "bT = \"Dest Scroll Key\" bV = 11") +
        Key(23, "bT = \"Src Scroll Key\" bV = 3 obj SrcScroll(1) { sSrc = 99 } obj SrcScroll(2) { sSrc = 4 }");
    ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, keys));
    // List 1 holds destinations 3 and 7, which are indexes 2 and 6. After the last filled entry
    // the list starts over, so the presses alternate between them.
    for (int want : {2, 6, 2, 6}) {
        XPress(20);
        EXPECT_EQ(want, xy->GetSubPanel(0).Dest);
    }
    EXPECT_TRUE(xy->IsDestScrollMode());
    // List 2 exists but has no entries, so the press changes nothing and stays silent. That
    // separates it from list 11, which does not exist and sounds the buzzer.
    XPress(21);  // an empty list
    EXPECT_EQ(6, xy->GetSubPanel(0).Dest);
    EXPECT_FALSE(xy->RequiresBuzzer());
    XPress(22);  // list 11 does not exist: buzzer, nothing else
    EXPECT_TRUE(xy->RequiresBuzzer());
    EXPECT_EQ(6, xy->GetSubPanel(0).Dest);
    // The first entry is refused, but the position still advances. Otherwise the key would be
    // stuck on 99 and never reach source 4, index 3.
    XPress(23);  // 99 is past the sources: nothing, the position moves on
    EXPECT_EQ(SRCDEST_NONE, xy->GetSubPanel(0).PresetSource);
    XPress(23);
    EXPECT_EQ(3, xy->GetSubPanel(0).PresetSource);
}

TEST_P(XyPanel, SourceLampsAndBreakaway)
{
    const std::string keys = Key(20, "bT = \"Source\" bV = 1") + Key(21, "bT = \"Source\" bV = 2") +
                             Key(22, "bT = \"Level\" bV = 1") + Key(23, "bT = \"Destination Mode\"");
    // Destination 1 has a video and an audio level, so two sources can share it, one on each
    // level. That is the breakaway the lamps have to show.
    const std::string names = "object KnownDestinations() { numDestinations = 8 obj Destination(1) { dLevels = VA } }\n"
                              "object KnownSources() { numSources = 8 }\nobject KnownLevels() { numLevels = 2 }\n";
    for (int breakaway : {0, 1}) {
        SCOPED_TRACE(breakaway);
        ResetRoutes();
        ASSERT_NE(nullptr, Bring(PANEL_MODEL_31, keys,
                                 kSubpanel + names + "object KnownBreakaway() { showBreakaway = " +
                                     std::to_string(breakaway) + " }\n"));
        rt.SetXPT(0, 0, 1, nullptr);  // source 1 on video only
        rt.SetXPT(0, 1, 2, nullptr);  // source 2 on audio
        Refresh();
        // Each source holds one of the subpanel's two levels. With breakaway shown, both lamps
        // flash. Without it, the source on video counts as the routed one and the source on audio
        // stays dark.
        EXPECT_EQ(breakaway ? BT_TALLY_FLASHING : BT_TALLY_ON, Lamp(20));
        EXPECT_EQ(breakaway ? BT_TALLY_FLASHING : BT_TALLY_OFF, Lamp(21));
        EXPECT_EQ(BT_TALLY_ON, Lamp(22));
        XPress(23);
        Refresh();
        EXPECT_EQ(BT_TALLY_ON, Lamp(23));
    }
}

TEST_P(XyPanel, WindowDestinationsAndOutputMonitors)
{
    // Destination index 40 becomes output monitor 0. The file reaches it as disDest 41 in window
    // 1.
    router.SetOutputMonitorDest(0, 40);
    const std::string keys = Key(1, "bT = \"Take\"") + Key(21, "bT = \"Source Preset\" bV = 4");
    for (ePanelType model : {PANEL_MODEL_32, PANEL_MODEL_33}) {
        SCOPED_TRACE(model);
        ResetRoutes();
        ASSERT_NE(nullptr, Bring(model, keys, kSubpanel + Displays(Display(1, 0, 6, 1) + Display(2, 0, 41, 1))));
        EXPECT_EQ(5, xy->GetWindow(0).Destination);
        XPress(21);
        // Key 1 is also window 0, so its take goes to the window's destination 5 and not to the
        // subpanel's destination 0.
        XPress(1);
        EXPECT_EQ((std::vector<SRequest>{Take(3, 5, 3)}), parent.requests);  // window 0's destination
        // The index routed to a monitor is read as a destination: 2 shows as "SDST3", not as
        // "SSRC3".
        rt.SetXPT(40, 2, 1, nullptr);
        Refresh();
        EXPECT_EQ("SSRC4     ", Win(0));
        EXPECT_EQ("SDST3     ", Win(1));  // a monitor shows the monitored destination
    }
}

TEST_P(XyPanel, WindowsAreRedrawnOnceTwoSecondsAfterComingOnline)
{
    // The second start makes the two seconds run across the 32-bit limit of the clock.
    for (PlatformTime base : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(base);
        SetClock(base);
        ASSERT_NE(nullptr, Bring(PANEL_MODEL_36, ""));
        // Counts how many of model 36's three windows have a text waiting to be sent.
        auto pendingWindows = [this]() {
            int n = 0;
            for (int w = 0; w < 3; ++w)
                n += xy->RequiresTextUpdate(w) ? 1 : 0;
            return n;
        };
        SetClock(base + 1999);
        xy->UpdatePanel();
        EXPECT_EQ(0, pendingWindows());
        SetClock(base + 2000);
        xy->UpdatePanel();
        EXPECT_EQ(3, pendingWindows());
        // Fetching the texts clears the pending updates. Long after, at 9000, none may be pending
        // again, so the redraw happens once and is not periodic.
        Refresh();
        SetClock(base + 9000);
        xy->UpdatePanel();
        EXPECT_EQ(0, pendingWindows());
    }
}

TEST_P(XyPanel, DisplaysThatWouldIndexOutOfRangeGiveBlankWindows)
{
    const struct {
        ePanelType model;
        std::string displays;
        int window;
    } cases[] = {
        {PANEL_MODEL_32, Display(1, 0, 0, 1), 0},   // destination 0: index -1
        {PANEL_MODEL_32, Display(2, 0, 65, 1), 1},  // past the 64 destinations
        {PANEL_MODEL_33, Display(1, 0, 200, 1), 0},
        {PANEL_MODEL_28, Display(1, 1, 9, 0), 0},   // subpanel 9
        {PANEL_MODEL_28, Display(2, 1, 0, 0), 1},   // subpanel 0: index -1
        {PANEL_MODEL_28, Display(1, 1, 1, 16), 0},  // level 17: a shift count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.displays);
        // The window's own key gets a take and key 3 a preset, so a bad index would travel on into
        // a route request and not just sit in the window.
        ASSERT_NE(nullptr, Bring(c.model, Key(c.window + 1, "bT = \"Take\"") + Key(3, "bT = \"Source Preset\" bV = 2"),
                                 kSubpanel + Displays(c.displays)));
        const tWindowDisplay& w = xy->GetWindow(c.window);
        // -1 stands for no destination; any other value must be a valid index.
        EXPECT_TRUE(w.Destination == -1 || (w.Destination >= 0 && w.Destination < 64));
        EXPECT_TRUE(w.Subpanel >= 0 && w.Subpanel < 8);
        // Sixteen levels fit below 0x10000. The cast turns a negative level into a huge number, so
        // it fails as well.
        EXPECT_LT(static_cast<unsigned>(w.Level), 0x10000u);
        XPress(3);
        XPress(c.window + 1);
        Refresh();
        // A press may well send nothing, which is fine. What was sent must name one of the 64
        // destinations.
        for (const SRequest& r : parent.requests)
            EXPECT_LT(r.dest, 64u);
        if (c.model == PANEL_MODEL_28) {
            EXPECT_EQ("          ", Win(c.window));
        }
    }
}

TEST_P(XyPanel, PoolLendsThirtyTwoXyPanels)
{
    // The rig's own panel goes back first, or only 31 of the 32 could be lent.
    Release();
    std::vector<CPanel*> lent;
    for (int id = 0; id < 32; ++id) {
        CPanel* p = dpm.AllocateDumbPanel(id, PANEL_CLASS_XY);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(PANEL_CLASS_XY, p->GetPanelClass());
        lent.push_back(p);
    }
    // The 33rd request gets a null pointer, not a panel of another class, and counts as a miss
    // both in total and for its class.
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(40, PANEL_CLASS_XY));
    EXPECT_EQ(1u, dpm.Misses());
    EXPECT_EQ(1u, dpm.Misses(PANEL_CLASS_XY));
    EXPECT_EQ(32u, dpm.InUse(PANEL_CLASS_XY));
    EXPECT_NE(nullptr, dpm.AllocateDumbPanel(41, PANEL_CLASS_LCD));  // the other class is still there
    dpm.ReleaseDumbPanel(41, dpm.AllocateDumbPanel(41, PANEL_CLASS_LCD));
    for (int id = 0; id < 32; ++id)
        dpm.ReleaseDumbPanel(id, lent[static_cast<size_t>(id)]);
    EXPECT_EQ(1u, dpm.InUse());
    // Init takes back the panel still lent, so the pool is full again with 48, the 32 XY panels
    // among them.
    dpm.Init(nullptr);
    EXPECT_EQ(48u, dpm.FreeCount());
}

// Each TEST_P above runs once per form, and GetParam passes that form to the loader. Without this
// line none of them would run.
INSTANTIATE_TEST_SUITE_P(Forms, XyPanel, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

}  // namespace
}  // namespace panel_test
