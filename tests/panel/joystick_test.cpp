// Joystick bits turned into routes, on mappings read from a panel file.
#include <gtest/gtest.h>

#include <string>

#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Mapping N (1-based bit) to route src to dest on the level mask.
std::string Map(int n, int mode, int src, int dest, int levels)
{
    return " obj jsMapping(" + std::to_string(n) + ") { jsMode = " + std::to_string(mode) +
           " jsSrc = " + std::to_string(src) + " jsDest = " + std::to_string(dest) +
           " jsLevel = " + std::to_string(levels) + " }\n";
}

class Joystick : public PanelRig, public ::testing::WithParamInterface<eForm> {
protected:
    void Bring(const std::string& maps)
    {
        ASSERT_NE(nullptr, Online("object JoyStick() {\n" + maps + "}\n", GetParam()));
        parent.requests.clear();
    }
};

// A mode the file gives that the joystick does not know (3, 9) does
// nothing, as a disabled bit; the known modes beside it still work.
TEST_P(Joystick, UnknownModesDoNothing)
{
    Bring(Map(1, 9, 1, 1, 1) + Map(2, 3, 2, 1, 1) + Map(3, 2, 3, 2, 1));
    panel->ProcessJoystick(0x07);
    EXPECT_EQ((std::vector<SRequest>{Take(2, 1, 1)}), parent.requests);
    panel->ProcessJoystick(0x00);
    EXPECT_EQ(1u, parent.requests.size());
}

TEST_P(Joystick, PermanentBitsInBitOrder)
{
    Bring(Map(1, 2, 1, 1, 1) + Map(2, 2, 2, 1, 3) + Map(3, 2, 3, 2, 16) + Map(4, 0, 4, 2, 1));
    panel->ProcessJoystick(0x03);
    EXPECT_EQ((std::vector<SRequest>{Take(0, 0, 1), Take(1, 0, 3)}), parent.requests);
    panel->ProcessJoystick(0x03);  // a repeat does nothing
    panel->ProcessJoystick(0x01);  // a permanent release does nothing
    EXPECT_EQ(2u, parent.requests.size());
    panel->ProcessJoystick(0x0D);  // level mask 16 and a disabled bit: nothing
    EXPECT_EQ(2u, parent.requests.size());
}

TEST_P(Joystick, MomentaryPressRoutesAndReleaseReverts)
{
    Bring(Map(1, 1, 9, 4, 3));
    rt.SetXPT(3, 1, 1, nullptr);
    rt.SetXPT(3, 2, 2, nullptr);
    panel->ProcessJoystick(0x01);
    panel->ProcessJoystick(0x00);
    EXPECT_EQ((std::vector<SRequest>{Take(8, 3, 3), Take(1, 3, 1), Take(2, 3, 2)}), parent.requests);
}

TEST_P(Joystick, HeldListDecidesWhatARelease)
{
    Bring(Map(1, 1, 5, 2, 1) + Map(2, 1, 6, 2, 1) + Map(3, 1, 7, 2, 2));
    rt.SetXPT(1, 0, 3, nullptr);
    panel->ProcessJoystick(0x01);  // A
    panel->ProcessJoystick(0x03);  // then B
    panel->ProcessJoystick(0x01);  // B let go: A again
    EXPECT_EQ((std::vector<SRequest>{Take(4, 1, 1), Take(5, 1, 1), Take(4, 1, 1)}), parent.requests);
    parent.requests.clear();
    panel->ProcessJoystick(0x03);  // B again
    panel->ProcessJoystick(0x02);  // A let go while B is held: nothing
    EXPECT_EQ((std::vector<SRequest>{Take(5, 1, 1)}), parent.requests);
    panel->ProcessJoystick(0x00);  // the last one: revert to source 1
    EXPECT_EQ(Take(0, 1, 1), parent.requests.back());
    parent.requests.clear();
    panel->ProcessJoystick(0x04);  // bit 3 is a group of its own (other levels)
    EXPECT_EQ((std::vector<SRequest>{Take(6, 1, 2)}), parent.requests);
}

TEST_P(Joystick, APressSoonAfterARevertKeepsTheEarlierSources)
{
    for (PlatformTime base : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(base);
        Release();
        ResetRoutes();
        SetClock(base);
        Bring(Map(1, 1, 9, 1, 1));
        rt.SetXPT(0, 3, 1, nullptr);
        panel->ProcessJoystick(0x01);
        SetClock(base + 100);
        panel->ProcessJoystick(0x00);  // reverts to source 4
        rt.SetXPT(0, 7, 1, nullptr);   // someone else routes source 8
        SetClock(base + 400);
        panel->ProcessJoystick(0x01);
        panel->ProcessJoystick(0x00);
        EXPECT_EQ(Take(3, 0, 1), parent.requests.back());  // not source 8
        SetClock(base + 1000);           // 600 ms after that revert
        rt.SetXPT(0, 7, 1, nullptr);
        panel->ProcessJoystick(0x01);
        SetClock(base + 1100);
        panel->ProcessJoystick(0x00);
        EXPECT_EQ(Take(7, 0, 1), parent.requests.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Joystick, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

}  // namespace
}  // namespace panel_test
