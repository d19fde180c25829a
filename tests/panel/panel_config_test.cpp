// Reading panel files: every case runs on the file as written and on the
// same file packed by cfgpack.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "common/base/trace.h"
#include "tests/panel/panel_rig.h"

namespace panel_test {
namespace {

// Loads small panel files through the rig's loader and compares the resulting configuration with
// exact values. A PanelFile test passes its parameter to Load, which writes the text, packs it if
// asked and reads it into the rig's config; the test then reads the settings back by index. The
// PanelFileBytes tests write raw bytes or build paths themselves, because they are about which
// files are accepted at all. Several loads in one test share the same config, so a result has to
// be checked before the next load replaces it.
class PanelFile : public PanelRig, public ::testing::WithParamInterface<eForm> {
protected:
    // Takes menu and key numbered from 1, as the file text does, and subtracts one for the arrays.
    // The menu must exist: GetMenuSettings gives null for a menu the file lacks, and that is not
    // checked here.
    const menu_button_t& Btn(int menu, int key) { return config->GetMenuSettings(menu - 1)->button[key - 1]; }
};

struct SKeyCase {
    const char* name;
    const char* body;   // properties of one key
    bool planwerk;      // "fromPlanwerk" before the menus
    int function;
    int argument;
};

TEST_P(PanelFile, KeyValuesFollowTheFunctionKnownWhenTheyAreRead)
{
    // The stored argument is normally the written number less one (Source 5 gives 4), while some
    // functions keep it as written (Next Destination 5 stays 5). The choice is made when bV is
    // read: with bV ahead of bT the function is not known yet, so the same Next Destination 5
    // becomes 4. Zero is not lowered to -1, and an unknown type still has its 3 lowered to 2.
    const SKeyCase cases[] = {
        {"SourceLessOne", "bT = \"Source\" bV = 5", false, 10, 4},
        {"NextDestinationAsWritten", "bT = \"Next Destination\" bV = 5", false, 48, 5},
        {"PrevSourcePresetAsWritten", "bT = \"Prev Source Preset\" bV = 3", false, 51, 3},
        {"LocksAsWritten", "bT = \"Locks\" bV = 2", false, 13, 2},
        {"LocksFromPlanwerk", "bT = \"Locks\" bV = 2", true, 13, 1},
        {"ScrollDownFromPlanwerk", "bT = \"Src Scroll Down\" bV = 16", true, 43, 15},
        {"ValueBeforeType", "bV = 5 bT = \"Next Destination\"", false, 48, 4},
        {"ZeroStaysZero", "bT = \"Source\" bV = 0", false, 10, 0},
        {"UnknownTypeIsUnassigned", "bT = \"Frobnicate\" bV = 3", false, 0, 2},
        {"MenuAlias", "bT = \"Menu\" bV = 2", false, 14, 1},
        {"TakeKeyClearAlias", "bT = \"Take Key Clear\"", false, 58, 0},
    };
    for (const SKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag line has to come ahead of the menus, since it changes how the values after it
        // are read: Locks 2 gives 2 without it and 1 with it.
        const std::string text = std::string(c.planwerk ? "fromPlanwerk = 1\n" : "") + MenuFile(Key(1, c.body));
        ASSERT_TRUE(Load(text, GetParam()));
        EXPECT_EQ(c.function, Btn(1, 1).type);
        EXPECT_EQ(c.argument, Btn(1, 1).value);
    }
}

TEST_P(PanelFile, TextKeysKeepTheirTextAndCharacter)
{
    // Three ways a key carries text: bV as a string, bV with a one-character bL, and bL as a plain
    // legend. The first and last are longer than ten characters, to show where they are cut.
    ASSERT_TRUE(Load(MenuFile(Key(1, "bT = \"Add String\" bV = \"CAMERA 12 LONG\"") +
                              Key(2, "bT = \"Add String/Character\" bV = \"VT\" bL = \"Qx\"") +
                              Key(3, "bT = \"Source\" bL = \"A very long legend\"")),
                     GetParam()));
    EXPECT_EQ(0, Btn(1, 1).value);
    // The explicit length of ten means the comparison does not rely on a terminator after a full
    // field. The tenth character is the blank after "12".
    EXPECT_EQ("CAMERA 12 ", std::string(Btn(1, 1).data, 10));
    EXPECT_EQ('Q', Btn(1, 2).character);
    EXPECT_EQ("VT", std::string(Btn(1, 2).data));
    // For this function bL supplies the character, here Q from "Qx", and so leaves the legend
    // empty.
    EXPECT_EQ('\0', Btn(1, 2).name[0]);
    EXPECT_EQ("A very lon", std::string(Btn(1, 3).name, 10));
}

TEST_P(PanelFile, LevelStringsColoursAndBuddies)
{
    // Ten addresses with the values 1 to 10, so the value found in a slot also tells which entry
    // filled it.
    std::string buddies = "object KnownBuddyPanels() {";
    for (int i = 1; i <= 10; ++i)
        buddies += " vebusAddress = " + std::to_string(i);
    buddies += " }\n";
    const std::string text =
        "object KnownDestinations() { numDestinations = 4\n"
        "  obj Destination(1) { dLevels = VAB }\n"
        "  obj Destination(2) { dLevels = VAx }\n"
        "  obj Destination(3) { dLevels = P }\n"
        "}\n"
        "object KnownColours() { obj Clr(1) { cV = 11 } obj Clr(3) { cV = 13 } obj Clr(4) { cV = 0 } }\n" +
        buddies;
    ASSERT_TRUE(Load(text, GetParam()));
    // The rig gives the table back and leaves this null when the loader reports that it was not
    // used, so this must hold before the levels are read.
    ASSERT_NE(nullptr, table);
    // Each letter adds its own bits: VAB gives 7 and VAx gives 3, so B accounts for bit 2 and the
    // unknown x adds nothing. P alone leaves no level at all.
    EXPECT_EQ(0x0007, table->DestLevels[0]);
    EXPECT_EQ(0x0003, table->DestLevels[1]);
    EXPECT_EQ(0x0000, table->DestLevels[2]);
    EXPECT_EQ(255u, config->GetLCDColours(0));
    EXPECT_EQ(255u, config->GetLCDColours(1));  // default, not past the last entry written
    EXPECT_EQ(3u, config->GetLCDColours(2));    // 13 is no colour: the default stays
    EXPECT_EQ(0u, config->GetLCDColours(3));
    EXPECT_EQ(0u, config->GetLCDColours(4));    // past the last entry written
    EXPECT_EQ(9, config->GetBuddyConfig().count);  // the tenth address is ignored
    EXPECT_EQ(9, config->GetBuddyConfig().vebusAddress[8]);
}

TEST_P(PanelFile, NothingCarriesOverFromThePreviousFile)
{
    // Sets a value in each kind of record that is checked after the second load. The second file
    // mentions none of them, so whatever is still found there would be left over.
    const std::string first =
        "object KnownDisplays() { obj Display(2) { disDest = 3 disLvl = 2 disType = 5 } }\n"
        "object KnownBuddyPanels() { vebusAddress = 7 }\n"
        "object KnownSubpanels() { obj Subpanel(2) { defDest = 9 defLvl = 3 } }\n"
        "object JoyStick() { obj jsMapping(1) { jsDest = 2 jsSrc = 3 jsMode = 2 jsLevel = 1 } }\n" +
        MenuFile(Key(4, "bT = \"Source\" bV = 9 sPI = 3"));
    ASSERT_TRUE(Load(first, GetParam()));
    // Shows that the first file really filled the records; without this the empty results below
    // would prove little.
    EXPECT_EQ(5u, config->GetDisplaySettings(1)->display_type);
    EXPECT_EQ(1, config->GetBuddyConfig().count);
    ASSERT_TRUE(Load("object KnownSources() { }\n", GetParam()));
    for (int d = 0; d < PANEL_MAX_DISPLAYS; ++d) {
        const display_t* disp = config->GetDisplaySettings(d);
        // A display may be reported as null or as an all-zero record, and both count as empty.
        if (disp != nullptr) {
            EXPECT_EQ(0u, disp->display_dest + disp->display_level + disp->display_type);
        }
    }
    EXPECT_EQ(nullptr, config->GetDisplaySettings(1));
    EXPECT_EQ(0, config->GetBuddyConfig().count);
    EXPECT_EQ(nullptr, config->GetSubpanelSettings(1));
    // The first subpanel exists even when the file names none, with destination 1 as its default,
    // whereas the second is null again.
    EXPECT_EQ(1u, config->GetSubpanelSettings(0)->default_dest);
    EXPECT_EQ(0, config->GetJoystickSettings(0)->mode);
    // Menu 1 can be read although this file has no menus, so its key must have gone back to
    // unassigned.
    EXPECT_EQ(0, Btn(1, 4).type);
    EXPECT_EQ(0, Btn(1, 4).subpanel);
}

TEST_P(PanelFile, EmptyMenuNamesComeFromMenuKeyLegends)
{
    // Menu 2 has an empty name and three keys in menu 1 that lead to it. The blank legend of key 1
    // is passed over, CAMS from key 2 is taken, and LATER from key 3 comes too late. Key 4 names
    // the secondary side of menu 1 in the same way. The empty menuName of menu 2 is read after
    // those keys and must not wipe out CAMS.
    const std::string text =
        "object KnownMenus() {\n"
        " obj Menu(1) { menuName = \"\" secMenuName = \"\"\n" +
        Key(1, "bT = \"Primary Menu\" bV = 2 bL = \"\"") + Key(2, "bT = \"Primary Menu\" bV = 2 bL = \"CAMS\"") +
        Key(3, "bT = \"Primary Menu\" bV = 2 bL = \"LATER\"") + Key(4, "bT = \"Secondary Menu\" bV = 1 bL = \"SEC\"") +
        " }\n"
        " obj Menu(2) { menuName = \"\" }\n"
        " obj Menu(3) { menuName = \"THIRD\" }\n"
        "}\n";
    ASSERT_TRUE(Load(text, GetParam()));
    EXPECT_EQ(3, config->GetNumMenus());
    // No Primary Menu key leads to menu 1, so its name stays empty. strnlen keeps the read within
    // ten characters.
    EXPECT_EQ("", std::string(config->GetMenuSettings(0)->name, strnlen(config->GetMenuSettings(0)->name, 10)));
    EXPECT_EQ("SEC", std::string(config->GetMenuSettings(0)->secName));
    EXPECT_EQ("CAMS", std::string(config->GetMenuSettings(1)->name));
    EXPECT_EQ("THIRD", std::string(config->GetMenuSettings(2)->name));
    EXPECT_EQ(nullptr, config->GetMenuSettings(3));
}

TEST_P(PanelFile, PropertyOnlyInTheFirstMenu)
{
    const std::string text =
        "object KnownMenus() {\n obj Menu(1) {\n" + Key(1, "bT = \"Source\" bP = 1") + " }\n obj Menu(2) {\n" +
        Key(1, "bT = \"Source\" bP = 2") + " }\n}\n";
    ASSERT_TRUE(Load(text, GetParam()));
    EXPECT_EQ(1, Btn(1, 1).property);
    // The 2 written in the second menu is dropped and the property stays 0.
    EXPECT_EQ(0, Btn(2, 1).property);
}

TEST_P(PanelFile, SyntaxErrorsDoNotFailTheLoad)
{
    // The result is kept in a variable and the capture ended before the ASSERT, because a failing
    // ASSERT returns at once and would leave stdout captured.
    testing::internal::CaptureStdout();
    const bool ok = Load(MenuFile(Key(1, "bT = \"Source\" bV = 3")) + "object Broken( { bT = \n", GetParam());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(config->HadSyntaxError());
    EXPECT_EQ(10, Btn(1, 1).type);  // what came before the error stays
}

INSTANTIATE_TEST_SUITE_P(Forms, PanelFile, ::testing::Values(FORM_PLAIN, FORM_PACKED), FormName);

class PanelFileBytes : public PanelRig {};

TEST_F(PanelFileBytes, FilesThatAreNeitherPlainNorPackedFail)
{
    TraceEnable(TRACE_CONFIGURATION);
    // The bytes are std::string so that the 64 zeros keep their length; a C string would end at
    // the first one. WriteRaw adds no mark, unlike Write, which puts five # signs in front.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text.kesl", "####\nobject X() { }\n"},        // four marks only
        {"empty.kesl", ""},                              // nothing decodes
        {"zeros.kesl", std::string(64, '\0')},           // decodes to nothing
        {"junk.kesl", "\x01\x02\x03garbage that is no stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.WriteRaw(c.name, c.bytes);
        testing::internal::CaptureStdout();
        // EXPECT, not ASSERT, so that the capture is ended for each case and every message is
        // matched to its own file.
        EXPECT_FALSE(LoadFile(c.name));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("ERROR: Invalid config file " + files.Dir() + c.name + "\n")) << out;
    }
    EXPECT_FALSE(config->LoadPanelConfig(files.Dir().c_str(), nullptr, nullptr));
}

TEST_F(PanelFileBytes, NamesEndingBinSkipATwelveByteHeader)
{
    const std::string text = "#####\n" + MenuFile(Key(1, "bT = \"Source\" bV = 7"));
    // Both headers are exactly twelve characters, so the five marks begin at byte 12. In panel.Bin
    // the reader meets digits where the marks should be and refuses the file.
    files.WriteRaw("PANEL.BIN", "HEADER-BYTES" + text);
    files.WriteRaw("panel.bin", "0123456789ab" + text);
    files.WriteRaw("panel.Bin", "0123456789ab" + text);  // not the suffix: read from byte 0
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadFile("PANEL.BIN"));
    EXPECT_EQ(6, config->GetMenuSettings(0)->button[0].value);
    EXPECT_TRUE(LoadFile("panel.bin"));
    EXPECT_FALSE(LoadFile("panel.Bin"));
    testing::internal::GetCapturedStdout();
}

TEST_F(PanelFileBytes, OverlongAndForeignPathsAreRefusedNeverCut)
{
    TraceEnable(TRACE_CONFIGURATION);
    // folder + "panel.kesl" is 256 characters; cut to the stream's 254 it
    // would name "panel.ke", which exists and is a valid plain file.
    const std::string folder = files.Dir() + std::string(246 - files.Dir().size() - 1, 'd') + "/";
    ASSERT_EQ(246u, folder.size());
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    FILE* f = fopen((folder + "panel.ke").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("#####\n", f);
    fclose(f);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config->LoadPanelConfig(folder.c_str(), "panel.kesl", nullptr));
    EXPECT_FALSE(config->LoadPanelConfig(files.Dir().c_str(), "../panel.kesl", nullptr));
    EXPECT_FALSE(config->LoadPanelConfig(files.Dir().c_str(), "sub/panel.kesl", nullptr));
    EXPECT_FALSE(config->LoadPanelConfig(files.Dir().c_str(), ".hidden", nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    // These refusals print the name as it was passed, without the folder, whereas a file refused
    // for its contents is printed with its full path.
    EXPECT_NE(std::string::npos, out.find("ERROR: Invalid config file panel.kesl\n")) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: Invalid config file ../panel.kesl\n")) << out;
    // This file and folder were not made through the rig's file helper, so it will not remove
    // them. The file goes first, as rmdir needs an empty folder, and the rig's own folder can only
    // be removed once this one is gone.
    unlink((folder + "panel.ke").c_str());
    rmdir(folder.c_str());
}

}  // namespace
}  // namespace panel_test
