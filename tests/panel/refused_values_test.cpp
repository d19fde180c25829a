// Values from a panel file that would index past a table or become a shift
// count are refused and noted for keslcheck; a key keeps its value for its
// function to give the meaning (never item 1's), other values keep their
// default, and pressing every key of the panel touches nothing outside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Feeds the loader values just outside their range, brings a panel online from the result and
// presses its keys to see that nothing out of range is used. Each refusal case goes through the
// same loop: load, look for the note, press every key, check the recorded requests, then run the
// case's own check. A second test loads values at the very edge of each range and expects no
// refusal, so the limits are held from both sides.
class RefusedValue : public PanelRig, public ::testing::WithParamInterface<eForm> {};

struct SRefusal {
    const char* name;
    std::string file;
    const char* note;  // part of the refusal text
    // Runs after all keys have been pressed, with the requests those presses made. May be null
    // where the note and the common checks are enough.
    std::function<void(const CPanelConfig&, CLcdPanel*, const std::vector<SRequest>&)> check;
};

// Adds a first subpanel with a known selection, destination 1 and levels 3, so a check can tell
// whether a press changed it.
std::string InMenu(const std::string& keys)
{
    return MenuFile(keys, "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\n");
}

// A key that belongs to no subpanel asks for nothing.
void NoSubpanel(const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>& requests)
{
    EXPECT_EQ(PANEL_NO_SUBPANEL, c.GetMenuSettings(0)->button[0].subpanel);
    // The message is only evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(requests.empty()) << requests.front();
}

TEST_P(RefusedValue, IsNotedAndStaysInsideThePanel)
{
    // The notes quote the number as the loader reports it. List 11 is noted as 11, but -3 is 65533
    // in sixteen unsigned bits and is noted as 65534, one more.
    const SRefusal cases[] = {
        {"SubpanelPastSeven", InMenu(Key(1, "bT = \"Source\" bV = 2 sPI = 9")), "sPI 9", NoSubpanel},
        {"SubpanelNegative", InMenu(Key(1, "bT = \"Source\" bV = 2 sPI = -1")), "sPI -1", NoSubpanel},
        {"DefaultDestinationZero",
         MenuFile(Key(1, "bT = \"Locks\" bV = 1"), "object KnownSubpanels() { obj Subpanel(1) { defDest = 0 } }\n"),
         "defDest 0",
         [](const CPanelConfig&, CLcdPanel* p, const std::vector<SRequest>&) {
             // The refused 0 leaves the default destination 1, which is index 0 here.
             EXPECT_EQ(0, p->GetSubPanel(0).Dest);
             EXPECT_TRUE(p->IsLocallyLocked(0));  // the Locks press locked destination 1, not index -1
         }},
        {"DefaultDestinationPast64",
         MenuFile(Key(1, "bT = \"Locks\" bV = 1"), "object KnownSubpanels() { obj Subpanel(2) { defDest = 65 } }\n"),
         "defDest 65", [](const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>&) { EXPECT_EQ(1u, c.GetSubpanelSettings(1)->default_dest); }},
        {"ScrollListPastTen",
         InMenu(Key(1, "bT = \"Dest Scroll Key\" bV = 11 obj DestScroll(1) { sDst = 3 }")), "scroll list 11",
         [](const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>&) {
             // There are ten lists, so the entry under list 11 has no place; looking through all
             // of them shows that it was not put into another list instead.
             for (int l = 0; l < PANEL_SCROLL_LISTS; ++l)
                 for (int e = 0; e < PANEL_SCROLL_ENTRIES; ++e)
                     EXPECT_EQ(0, c.GetDestScroll()[l][e]);
         }},
        {"ScrollListNegative", InMenu(Key(1, "bT = \"Src Scroll Key\" bV = -3 obj SrcScroll(2) { sSrc = 3 }")),
         "scroll list 65534", nullptr},
        {"ScrollEntryPastEight", InMenu(Key(1, "bT = \"Src Scroll Key\" bV = 2 obj SrcScroll(9) { sSrc = 3 }")),
         "scroll entry 9",
         [](const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>&) {
             // List 2 is valid and only its entry 9 is refused, so all eight entries of that list
             // must still be empty.
             for (int e = 0; e < PANEL_SCROLL_ENTRIES; ++e)
                 EXPECT_EQ(0, c.GetSrcScroll()[1][e]);
         }},
        {"ScrollOutsideAKey", InMenu("obj DestScroll(1) { sDst = 3 }"), "outside", nullptr},
        // The press selects no level: Video (item 1) stays selected.
        {"LevelSixteen", InMenu(Key(1, "bT = \"Level\" bV = 17")), "Level value 17",
         [](const CPanelConfig&, CLcdPanel* p, const std::vector<SRequest>&) {
             // 17 less one is 16, one past the last level index, 15. The selection from the file,
             // levels 3, is unchanged.
             EXPECT_EQ(0x0003, p->GetSubPanel(0).Levels);
         }},
        {"LevelValueBeforeType", InMenu(Key(1, "bV = 40 bT = \"Level\"")), "Level value 40",
         [](const CPanelConfig&, CLcdPanel* p, const std::vector<SRequest>&) {
             // Here the number is read before the key is known to be a Level key, so the limit has
             // to hold in that order too.
             EXPECT_EQ(0x0003, p->GetSubPanel(0).Levels);
         }},
        // The press selects no destination: destination 2 stays.
        {"DestSrcDisplayPastTheDestinations",
         MenuFile(Key(1, "bT = \"Dest Src Display\" bV = 65"),
                  "object KnownSubpanels() { obj Subpanel(1) { defDest = 2 defLvl = 3 } }\n"),
         "Dest Src Display value 65",
         [](const CPanelConfig&, CLcdPanel* p, const std::vector<SRequest>&) { EXPECT_EQ(1, p->GetSubPanel(0).Dest); }},
        {"BusAddressPast63", "object KnownBuddyPanels() { vebusAddress = 64 vebusAddress = 3 }\n",
         "vebusAddress 64",
         [](const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>&) {
             // The refused 64 takes up no slot: the 3 after it is the only address and sits in
             // slot 0.
             EXPECT_EQ(1, const_cast<CPanelConfig&>(c).GetBuddyConfig().count);
             EXPECT_EQ(3, const_cast<CPanelConfig&>(c).GetBuddyConfig().vebusAddress[0]);
         }},
        {"BusAddressNegative", "object KnownBuddyPanels() { vebusAddress = -1 }\n", "vebusAddress -1",
         [](const CPanelConfig& c, CLcdPanel*, const std::vector<SRequest>&) { EXPECT_EQ(0, const_cast<CPanelConfig&>(c).GetBuddyConfig().count); }},
    };
    for (const SRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        // The panel of the case before must go back first, because Online asks for address 5 again
        // and an address that still holds a panel is refused.
        Release();
        // Clears takes and locks that the presses of the case before applied to the route table.
        ResetRoutes();
        ASSERT_NE(nullptr, Online(c.file, GetParam()));
        // ASSERT, because the next line reads the first refusal.
        ASSERT_GE(config->GetRefusalCount(), 1);
        EXPECT_NE(nullptr, strstr(config->GetRefusal(0), c.note)) << config->GetRefusal(0);
        // Drops anything requested while coming online, so that only the key presses are judged.
        parent.requests.clear();
        for (int k = 1; k <= panel->GetPanelKeys(); ++k)
            Press(k);
        panel->UpdatePanel();
        // Valid destination indexes are 0 to 63. Salvo requests are recorded with destination 0
        // and pass.
        for (const SRequest& r : parent.requests)
            EXPECT_LT(r.dest, 64u) << r;
        // Calling an empty std::function would throw.
        if (c.check)
            c.check(*config, panel, parent.requests);
    }
}

TEST_P(RefusedValue, GoodValuesAtTheEdgesAreTaken)
{
    // Each number is the last one allowed: list 10, entry 8, subpanel index 7, destination 64,
    // level 16 and bus address 63, with address 0 as the lowest.
    ASSERT_NE(nullptr,
              Online(MenuFile(Key(1, "bT = \"Dest Scroll Key\" bV = 10 sPI = 7 obj DestScroll(8) { sDst = 64 }") +
                                  Key(2, "bT = \"Level\" bV = 16") + Key(3, "bT = \"Dest Src Display\" bV = 64"),
                              "object KnownSubpanels() { obj Subpanel(8) { defDest = 64 } }\n"
                              "object KnownBuddyPanels() { vebusAddress = 63 vebusAddress = 0 }\n"),
                     GetParam()));
    EXPECT_EQ(0, config->GetRefusalCount());
    // Scroll entries keep the destination as written, 64, with 0 for an empty entry; only the list
    // and entry numbers are lowered by one to index the array.
    EXPECT_EQ(64, config->GetDestScroll()[9][7]);
    // sPI already counts from 0, so 7 is kept as it is and means the subpanel written as
    // Subpanel(8).
    EXPECT_EQ(7, config->GetMenuSettings(0)->button[0].subpanel);
    EXPECT_EQ(15, config->GetMenuSettings(0)->button[1].value);
    EXPECT_EQ(63, config->GetMenuSettings(0)->button[2].value);
    EXPECT_EQ(63, panel->GetSubPanel(7).Dest);
    // Address 0 is a real address and is counted.
    EXPECT_EQ(2, config->GetBuddyConfig().count);
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedValue, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

}  // namespace
}  // namespace panel_test
