// keslcheck as a program, on live folders built by the test.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/deep_nesting.h"
#include "tests/support/harness.h"

namespace {

const char* const kSystem =
    "object ConfigSettings() { configName = \"Studio A\" systemMode = sc }\n"
    "object KnownPorts() {\n"
    "  obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 SourceOffset = 2 ValidLevels = VA }\n"
    "}\n"
    "object KnownDevices() { obj Device(1) { deviceType = Router deviceVebus = 26 } }\n"
    "object KnownSalvos() { obj Salvo(1) { obj SalvoXpt(1) { salvoXptSrc = 1 salvoXptDest = 2 salvoXptLevels = V } } }\n";

// One destination output and one source input, which gives the "1 outputs and 1 inputs mapped"
// line. Like the system text, and unlike the name tables and panel files, it carries no "#####"
// marker.
const char* const kRouter =
    "object KnownDestOutputs() { obj Dst(1) { obj LevelOutput(1) { OutputNumber = 1 } } }\n"
    "object KnownSourceInputs() { obj Src(1) { obj LevelInput(1) { InputNumber = 1 } } }\n";

// Every test gets a fresh fixture and so its own root folder. A test writes a folder that passes,
// overwrites the one or two files it is about, runs the real program and searches the captured
// text for the expected lines. Starting from a clean folder means that the problems reported come
// from what the test changed. Files do stay between runs inside one test, so the loops over cases
// write the clean folder again at each turn.
class KeslCheck : public ::testing::Test {
protected:
    // A clean folder for Vebus address 5 (frame_config.txt says so).
    void WriteCleanFolder(const std::string& live = "live/")
    {
        // The address is stored as one raw byte of value 5, not as the digit '5'. It also decides
        // the names of the system file and of the frame's own router map, each with two digits:
        // system05.kesl and router05.kesl.
        root.WriteFile(live + "frame_config.txt", std::string("VEBUSADDR=") + char(5));
        root.WriteFile(live + "system05.kesl", kSystem);
        root.WriteFile(live + "router1a.kesl", kRouter);
        root.WriteFile(live + "router05.kesl", kRouter);
        // The name tables must begin with the five "#" characters;
        // BrokenFolderFailsNamingEveryProblem leaves them out of this file to get an error.
        root.WriteFile(live + "sysnames.kesl", "#####\nobject KnownSources() { numSources = 4 }\n");
        root.WriteFile(live + "disnames.kesl", "#####\nobject KnownSources() { numSources = 4 }\n");
    }
    // The program's text goes to the member out, which holds the latest run alone, so look at it
    // before running again. The exit statuses the tests expect are 0 for a pass, 1 for errors
    // found (or warnings under --strict) and 2 for a bad command line.
    int Run(const std::vector<std::string>& args)
    {
        // Starts at a value no test expects. A failed run is recorded by the non-fatal check
        // below, and the test then goes on to its own checks.
        int code = -1;
        EXPECT_TRUE(sc_test::RunProgram(sc_test::BinPath("keslcheck"), args, "", 10000, &out, &code));
        return code;
    }
    std::string Live() const { return root.Path() + "/live"; }
    sc_test::CardRoot root;
    // Also streamed into the failure messages, so that a missing line can be compared with what
    // the program really said.
    std::string out;
};

TEST_F(KeslCheck, CleanFolderPassesAndSaysWhatItWouldConfigure)
{
    WriteCleanFolder();
    // Without --strict the status is 0 even when there are warnings, so the summary line checked
    // at the end is what proves that there were none.
    EXPECT_EQ(0, Run({Live()})) << out;
    EXPECT_NE(std::string::npos, out.find("Vebus address 5")) << out;
    EXPECT_NE(std::string::npos, out.find("System file system05.kesl: name \"Studio A\", mode controller (sc)")) << out;
    EXPECT_NE(std::string::npos, out.find("Port 1: interface TCP protocol ZELNOR socket 3737 server")) << out;
    EXPECT_NE(std::string::npos, out.find("Salvo 1: 1 crosspoints")) << out;
    EXPECT_NE(std::string::npos, out.find("Name table sysnames.kesl: 4 sources")) << out;
    // Both router maps hold the same text; the file named after the frame's address is the one
    // reported as the frame's own router.
    EXPECT_NE(std::string::npos, out.find("Router map router1a.kesl: 1 outputs and 1 inputs mapped")) << out;
    EXPECT_NE(std::string::npos, out.find("Router map router05.kesl (frame's own router)")) << out;
    EXPECT_NE(std::string::npos, out.find("0 errors, 0 warnings")) << out;
}

TEST_F(KeslCheck, ShowsThePeerAServerPortServesAndTheConsoleIdleTime)
{
    WriteCleanFolder();
    // The second ConfigSettings and KnownPorts objects add to the first ones and do not replace
    // them: the mode set in the base text is still reported beside the new idle time, and port 2
    // joins port 1. Many cases below rely on this when they append objects to the base text.
    root.WriteFile("live/system05.kesl",
                   std::string(kSystem) +
                       "object ConfigSettings() { ConsoleIdleMinutes = 5 }\n"
                       "object KnownPorts() { obj Port(2) { Interface = TCP Protocol = ZELNOR TcpPort = 3740 "
                       "AcceptFrom = \"127.0.0.1\" } }\n");
    // Passing under --strict shows that AcceptFrom on a server port and an idle time of 5 minutes
    // bring no warning.
    EXPECT_EQ(0, Run({"--strict", Live()})) << out;
    EXPECT_NE(std::string::npos, out.find("mode controller (sc), console idle time-out 5 minutes\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Port 2: interface TCP protocol ZELNOR socket 3740 server for 127.0.0.1 only"))
        << out;
    // Writes the base system file over the changed one, so neither key is set any more. The idle
    // time falls back to 30 minutes, and nothing stands between "server" and "offsets" for a port
    // without AcceptFrom.
    WriteCleanFolder();
    EXPECT_EQ(0, Run({Live()})) << out;
    EXPECT_NE(std::string::npos, out.find("console idle time-out 30 minutes\n")) << out;
    EXPECT_NE(std::string::npos, out.find("socket 3737 server offsets")) << out;
}

TEST_F(KeslCheck, BrokenFolderFailsNamingEveryProblem)
{
    WriteCleanFolder();
    root.WriteFile("live/system05.kesl", std::string(kSystem) +
                                             "object KnownDevices() { obj Device(2) { deviceType = Panel "
                                             "deviceConfig = \"../../etc/passwd\" } }\n"
                                             "object KnownPorts() { obj Port(2) { Interface = } }\n");
    root.WriteFile("live/sysnames.kesl", "object KnownSources() { }\n");  // no marker
    // The braces are never closed, so this syntax error comes from the end of the file.
    root.WriteFile("live/router1a.kesl", "object KnownDestOutputs() { obj Dst(1) {\n");
    EXPECT_EQ(1, Run({Live()})) << out;
    EXPECT_NE(std::string::npos, out.find("Line 8: Syntax error")) << out;  // the parser's own message
    EXPECT_NE(std::string::npos, out.find("ERROR: syntax error in system05.kesl")) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: device file name \"../../etc/passwd\" is not a plain name")) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: sysnames.kesl does not start with five '#'")) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: syntax error in router1a.kesl")) << out;
    // The two syntax errors, the device file name and the missing marker make four. One broken
    // file must not keep the others from being checked.
    EXPECT_NE(std::string::npos, out.find("4 errors")) << out;
}

TEST_F(KeslCheck, AddressOptionAndMissingFiles)
{
    WriteCleanFolder();
    // Address 7 has no system file and no router map of its own.
    EXPECT_EQ(1, Run({"--address", "7", Live()})) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: no system file system07.kesl")) << out;
    EXPECT_NE(std::string::npos, out.find("WARNING: no map router07.kesl of the frame's own router")) << out;
    // Without a frame_config.txt the address is 0.
    sc_test::CardRoot bare;
    // The key stands outside any object and still takes effect, as the "mode bridge" line shows.
    bare.WriteFile("live/system00.kesl", "systemMode = bridge\n");
    int code = -1;
    // This folder belongs to a second root and is passed with a trailing slash, where Live() gives
    // none; both spellings must work. Name tables and router maps are absent too, which costs
    // warnings but leaves the status at 0.
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("keslcheck"), {bare.Path() + "/live/"}, "", 10000, &out, &code));
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(std::string::npos, out.find("mode bridge")) << out;
    EXPECT_NE(std::string::npos, out.find("WARNING: no name table sysnames.kesl")) << out;
}

TEST_F(KeslCheck, BadCommandLinesPrintOnlyTheUsageLine)
{
    // In order: no arguments, an option without its value, the first address past 63, an address
    // that is no number, an unknown option, and two folders.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--address"}, {"--address", "64", "x"}, {"--address", "zz", "x"}, {"--bogus", "x"}, {"a", "b"}}) {
        EXPECT_EQ(2, Run(args));
        // Compares the whole output, not a part of it, so any further message would fail the test.
        EXPECT_EQ("usage: keslcheck [--address N] [--strict] LIVEDIR   (N: Vebus address 0-63)\n", out);
    }
}

// Builds a call with the arguments 1 to n on one line: Args(3) gives "Reset(1,2,3)" and a newline.
// The closing bracket is added with the last number, so n must be at least 1.
std::string Args(int n)
{
    std::string s = "Reset(";
    for (int i = 1; i <= n; ++i)
        s += std::to_string(i) + (i < n ? "," : ")\n");
    return s;
}

// Builds balanced blocks on one line: Nested(2) gives "obj L(1) { obj L(2) { } } " and a newline.
// Because every brace is closed, the text is well formed and the depth alone is at fault. Depth 7
// is one more than the 6 contexts named in the expected message.
std::string Nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "obj L(" + std::to_string(i + 1) + ") { ";
    for (int i = 0; i < depth; ++i)
        s += "} ";
    return s + "\n";
}

// Returns a complete KnownPorts object with a single port, ending in a newline. Several results
// can be joined, since repeated objects add to each other, and a device object can follow
// directly.
std::string Port(int n, const std::string& keys)
{
    return "object KnownPorts() { obj Port(" + std::to_string(n) + ") { " + keys + " } }\n";
}

// Sets no ClientIp, so the port counts as a TCP server port, which the cases about port numbers
// and the number of servers need.
std::string TcpPort(int n, int number)
{
    return Port(n, "Interface = TCP Protocol = ZELNOR TcpPort = " + std::to_string(number));
}

// Each case adds to the clean system file; the card's own message, or the
// checker's line, and the exit status without and with --strict.
struct SCheckCase {
    // Shown in failure messages only; it has no effect on the run.
    const char* name;
    std::string added;
    // Part of the output to look for, without its "ERROR: " or "WARNING: ". It may stop before the
    // end of the program's line, but a warning's text must start right after the prefix.
    std::string expect;
    int code;
    // This is 1 in both tables, as each case gives at least a warning and --strict turns warnings
    // into failure.
    int strictCode;
};

// A fault that makes the card lose the rest of the file fails the check outright. Where the card
// goes on with a value dropped, cut or replaced, the result is a warning, and --strict makes it
// fail too.
TEST_F(KeslCheck, WhatTheCardPrintsIsAnErrorWhatItIgnoresAWarning)
{
    // Some expected numbers come from cutting: 70000 - 65536 = 4464 for a 16-bit key, and
    // 99999999999 modulo 2^32 = 1215752191 for the huge port. The NUL case joins std::string
    // pieces because a plain literal would end at that byte; its count of 25 is the length of the
    // text up to and including "{". In the fifth server case, port 1 of the base text already uses
    // 3737, so ports 2 to 4 fill the four places and port 5 is one too many.
    const std::vector<SCheckCase> cases = {
        // The reading stops early, or ends in a syntax error: what comes after is lost.
        {"unexpected character", "%\nobject ConfigSettings() { systemMode = bridge }\n",
         "system05.kesl: the reading stops at line 7, at a character no word, number or sign starts with", 1, 1},
        {"NUL byte", std::string("object ConfigSettings() {", 25) + std::string(1, '\0') + " systemMode = bridge }\n",
         "system05.kesl: the reading stops at line 7, at a NUL byte", 1, 1},
        {"5000-character word", std::string(5000, 'k') + " = 1\nobject ConfigSettings() { systemMode = bridge }\n",
         "system05.kesl: the reading stops at line 7, at a word or number longer than 254 characters", 1, 1},
        {"deep nesting", sc_test::DeepNesting(200000), "Line 7: Nesting too deep (256)", 1, 1},
        // Lines the card prints that are no ERROR lines: it goes on reading.
        {"too many contexts", Nested(7),
         "system05.kesl: the card prints \"contextPush: Semantic error. Too many embedded contexts (6)\"", 0, 1},
        {"32 function arguments", Args(32), "system05.kesl: the card prints \"push: Semantic error. Too many tokens (32)\"",
         0, 1},
        // What the card ignores or changes without a word.
        {"unknown key", "object ConfigSettings() { sytemMode = sc }\n", "system05.kesl: unknown key sytemMode", 0, 1},
        {"unknown object type", "object KnownPort() { }\n", "system05.kesl: unknown object type KnownPort", 0, 1},
        {"Port(0)", Port(0, "Protocol = ZELNOR"), "system05.kesl: Port(0) is outside 1-20", 0, 1},
        {"Port(21)", Port(21, "Protocol = ZELNOR"), "system05.kesl: Port(21) is outside 1-20", 0, 1},
        {"Device(257)", "object KnownDevices() { obj Device(257) { deviceType = Router } }\n",
         "system05.kesl: Device(257) is outside 1-256", 0, 1},
        {"16-bit cut", Port(2, "ValidDestEnd = 70000"),
         "system05.kesl: ValidDestEnd = 70000 is cut to 16 bits: the card uses 4464", 0, 1},
        {"port above 65535", TcpPort(2, 70000), "system05.kesl: TcpPort = 70000 is no port number (0-65535)", 0, 1},
        {"huge port", Port(2, "TcpPort = 99999999999"),
         "system05.kesl: TcpPort = 99999999999 is no port number (0-65535): the card uses 1215752191", 0, 1},
        {"unknown mode word", "object ConfigSettings() { systemMode = scx }\n",
         "system05.kesl: systemMode = scx is neither sc nor bridge: the card keeps sc mode", 0, 1},
        {"levels beyond O", Port(2, "ValidLevels = VQZ"),
         "system05.kesl: ValidLevels = VQZ: the card takes only the levels V and A-O before any other character (V)", 0,
         1},
        {"unknown interface", Port(2, "Interface = TCPIP"),
         "system05.kesl: Interface = TCPIP is no interface the card knows", 0, 1},
        {"TCP 3741", TcpPort(2, 3741), "port 2: the card serves TCP only on 2500 and 3737-3740", 0, 1},
        {"TCP 4000", TcpPort(2, 4000), "port 2: the card serves TCP only on 2500 and 3737-3740", 0, 1},
        {"fifth TCP server port", TcpPort(2, 3738) + TcpPort(3, 3739) + TcpPort(4, 3740) + TcpPort(5, 3737),
         "port 5: the card has 4 TCP server ports beside the fixed Zelnor port 2500", 0, 1},
        {"fourth port on 2500", TcpPort(1, 2500) + TcpPort(2, 2500) + TcpPort(3, 2500) + TcpPort(4, 2500),
         "port 4: the card takes 4 ports on one TCP number", 0, 1},
        {"AcceptFrom no address", Port(2, "Interface = TCP Protocol = ZELNOR TcpPort = 3738 AcceptFrom = \"127.0.1\""),
         "system05.kesl: AcceptFrom = 127.0.1 is no IPv4 address: the port serves no peer", 0, 1},
        {"AcceptFrom group above 255", Port(2, "AcceptFrom = \"127.0.0.256\""),
         "system05.kesl: AcceptFrom = 127.0.0.256 is no IPv4 address", 0, 1},
        {"AcceptFrom on a client port",
         Port(2, "Interface = TCP Protocol = ZELNOR TcpPort = 4000 ClientIp = \"10.0.0.1\" AcceptFrom = \"10.0.0.2\""),
         "port 2: AcceptFrom applies to TCP server ports only", 0, 1},
        {"ConsoleIdleMinutes 0", "object ConfigSettings() { ConsoleIdleMinutes = 0 }\n",
         "system05.kesl: ConsoleIdleMinutes = 0 is outside 1-1440: the card keeps 30", 0, 1},
        {"ConsoleIdleMinutes 1441", "object ConfigSettings() { ConsoleIdleMinutes = 1441 }\n",
         "system05.kesl: ConsoleIdleMinutes = 1441 is outside 1-1440", 0, 1},
        // Serial line settings the FPGA UART has no code for.
        {"parity in lower case", Port(2, "Interface = COM1 Protocol = ZELNOR Parity = even"),
         "port 2: parity 'e' is none of N, E and O (as written, in capitals): COM1 runs with no parity", 0, 1},
        {"mark parity", Port(2, "Interface = COM1 Protocol = ZELNOR Parity = Mark"),
         "port 2: parity 'M' is none of N, E and O", 0, 1},
        {"five data bits", Port(2, "Interface = COM2 Protocol = ZELNOR DataBits = 5"),
         "port 2: 5 data bits: COM2 runs with 8 (it has 7 and 8)", 0, 1},
        {"three stop bits", Port(2, "Interface = COM2 Protocol = ZELNOR StopBits = 3"),
         "port 2: 3 stop bits: COM2 runs with 1 (it has 1 and 2)", 0, 1},
        {"baud rate without a code", Port(2, "Interface = COM1 Protocol = ZELNOR Baudrate = 4800"),
         "port 2: COM1 has no rate code for 4800 baud", 0, 1},
        // Ports and devices the configuration skips, cuts or leaves unattached.
        {"VEBUS1 twice", Port(2, "Interface = VEBUS1 Protocol = VEBUS_DUMB") + Port(3, "Interface = VEBUS1 Protocol = ZELNOR"),
         "port 3: VEBUS1 is port 2's already: the card skips this port", 0, 1},
        {"KRT levels past G", Port(2, "Interface = VEBUS1 Protocol = VEBUS_KRT_ROUTER ValidLevels = VABCDEFGHI"),
         "port 2: the KRT router protocol carries levels V-G only: levels HI are not served", 0, 1},
        {"KRT router at 64",
         Port(2, "Interface = VEBUS1 Protocol = VEBUS_KRT_ROUTER") +
             "object KnownDevices() { obj Device(2) { deviceType = Krt deviceVebus = 64 } }\n",
         "device 2: deviceVebus 64 is no bus address 0-63: the card never polls it", 0, 1},
        {"two panels on one address",
         Port(2, "Interface = VEBUS1 Protocol = VEBUS_DUMB") +
             "object KnownDevices() { obj Device(2) { deviceType = Panel deviceVebus = 9 deviceCode = 99 }\n"
             " obj Device(3) { deviceType = Panel deviceVebus = 9 deviceCode = 99 } }\n",
         "device 3: Vebus address 9 is device 2's panel already: the card attaches only that one", 0, 1},
        {"panel at 64",
         Port(2, "Interface = VEBUS1 Protocol = VEBUS_DUMB") +
             "object KnownDevices() { obj Device(2) { deviceType = Panel deviceVebus = 64 deviceCode = 99 } }\n",
         "device 2: deviceVebus 64 is no bus address 0-63: the card never polls it", 0, 1},
        {"interface no port carries",
         Port(2, "Interface = UDP Protocol = ZIRODOZIRE UdpPort = 4040") +
             "object KnownDevices() { obj Device(2) { deviceType = Panel deviceVebus = 40 deviceInterface = UDP "
             "deviceIp = \"127.0.0.2\" } }\n",
         "device 2 (Vebus 40): no port carries interface UDP -1: the device stays unattached", 0, 1},
    };
    for (const SCheckCase& c : cases) {
        // Brings back the base files before the case's own system file is written, so no case sees
        // the text of the one before.
        WriteCleanFolder();
        root.WriteFile("live/system05.kesl", std::string(kSystem) + c.added);
        // Some cases add a 5000-character word or 200000 nested blocks; showing the first 3000
        // characters keeps a failure readable.
        EXPECT_EQ(c.code, Run({Live()})) << c.name << "\n" << out.substr(0, 3000);
        EXPECT_NE(std::string::npos, out.find(c.expect)) << c.name << "\n" << out.substr(0, 3000);
        if (c.code == 1)
            EXPECT_NE(std::string::npos, out.find("ERROR: ")) << c.name;
        else
            EXPECT_NE(std::string::npos, out.find("WARNING: " + c.expect)) << c.name << "\n" << out;
        // Runs on the same folder again, so the option is the only difference between the two
        // statuses. It replaces out, so it has to follow the checks on the text.
        EXPECT_EQ(c.strictCode, Run({"--strict", Live()})) << c.name;
    }
}

TEST_F(KeslCheck, PathLongerThanTheCardReadsIsAnError)
{
    // The clean folder at a path that, with its file names, passes 254 characters.
    const std::string deep = "live/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/";
    // The files are the clean ones and lie where the argument says; the length of the path is the
    // only thing wrong with them.
    WriteCleanFolder(deep);
    const std::string dir = root.Path() + "/" + deep;
    // The part below the root is 5 + 121 + 121 = 247 characters, and "system05.kesl" adds 13,
    // which makes 260 before the root's own path is counted. Two folder names of 120 share the
    // length because common file systems limit a single name to 255 bytes.
    ASSERT_GT(dir.size() + strlen("system05.kesl"), 254u);
    EXPECT_EQ(1, Run({dir})) << out;
    EXPECT_NE(std::string::npos,
              out.find("ERROR: system05.kesl: the folder path and file name are longer than the 254 characters"))
        << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: sysnames.kesl: the folder path")) << out;
}

TEST_F(KeslCheck, PanelFilesPlainAndPackedWithTheirRefusedValues)
{
    WriteCleanFolder();
    // Three panels for three situations: a plain file with bad values in it, a packed file, and a
    // file that is never written for a model that is not hosted. The last one must give two
    // separate errors.
    root.WriteFile("live/system05.kesl",
                   std::string(kSystem) +
                       "object KnownDevices() {\n"
                       " obj Device(2) { deviceType = Panel deviceVebus = 3 deviceCode = 26 deviceConfig = \"desk.kesl\" }\n"
                       " obj Device(3) { deviceType = Panel deviceVebus = 4 deviceCode = 24 deviceConfig = \"vision.pak\" }\n"
                       " obj Device(4) { deviceType = Panel deviceVebus = 6 deviceCode = 27 deviceConfig = \"gone.kesl\" }\n"
                       "}\n");
    // Good and bad values are mixed to show that a refused value does not take its neighbours with
    // it. Key 1 keeps its Source function though sPI 9 is refused, and address 4 stays in the
    // buddies list though 99 is not taken. Level masks count from bit 0 = V: defLvl = 3 sets bits
    // 0 and 1 and is listed as "VA", jsLevel = 1 as "V".
    root.WriteFile("live/desk.kesl",
                   "#####\nobject KnownMenus() { obj Menu(1) { menuName = \"CAMS\"\n"
                   " obj Button(1) { bT = \"Source\" bV = 3 sPI = 9 }\n"
                   " obj Button(2) { bT = \"Add String\" bV = \"VTR\" bL = \"NAME\" } } }\n"
                   "object KnownSubpanels() { obj Subpanel(1) { defDest = 0 defLvl = 3 } }\n"
                   "object JoyStick() { obj jsMapping(2) { jsMode = 1 jsSrc = 4 jsDest = 2 jsLevel = 1 } }\n"
                   "object KnownBuddyPanels() { vebusAddress = 4 vebusAddress = 99 }\n"
                   "object KnownColours() { obj Clr(2) { cV = 11 } }\n");
    // Declares sources but no destinations or levels, so the report must show "4 sources, 0
    // destinations, 0 levels" as the panel's own names.
    root.WriteFile("live/vision.kesl", "#####\nobject KnownSources() { numSources = 4 }\n"
                                       "object KnownMenus() { obj Menu(1) { obj Button(3) { bT = \"Take\" } } }\n");
    int code = -1;
    std::string packOut;
    // Packs with the real cfgpack in its default form, so the two programs are tested against each
    // other. The device names vision.pak; the plain file beside it is just the source for packing.
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cfgpack"),
                                    {"pack", Live() + "/vision.kesl", Live() + "/vision.pak"}, "", 10000, &packOut,
                                    &code));
    ASSERT_EQ(0, code);
    EXPECT_EQ(1, Run({Live()})) << out;
    // Each entry is searched for on its own, so the order of the lines is not tested. Entries
    // ending in a newline also fix the end of the line: "buddies: 4\n" would not match if 99 were
    // listed as well. The file counts keys from 1 for people but the argument from 0, so bV = 3 on
    // a Source key is reported as "arg 2". The five errors are sPI, defDest, vebusAddress and the
    // two for gone.kesl.
    for (const char* line : {
             "Panel file desk.kesl (plain, model 26 LCD, 48 keys): 1 menus",
             "  menu 1 \"CAMS\"",
             "    key 1: Source arg 2, no subpanel\n",
             "    key 2: Add String \"VTR\", legend \"NAME\"",
             "  subpanel 1: destination 1, levels VA",
             "  colour codes: 51 255\n",
             "  joystick bit 2: momentary, source 4 to destination 2, levels V",
             "  buddies: 4\n",
             "ERROR: panel file desk.kesl: menu 1 key 1: sPI 9 is not a subpanel 0..7: the key belongs to no subpanel\n",
             "ERROR: panel file desk.kesl: subpanel 1: defDest 0 is not a destination 1..64",
             "ERROR: panel file desk.kesl: vebusAddress 99 is not a bus address 0..63",
             "Panel file vision.pak (packed, model 24 LCD, 16 keys): 1 menus",
             "  own names: 4 sources, 0 destinations, 0 levels",
             "    key 3: Take arg 0",
             "ERROR: panel file gone.kesl: model 27 is not a hosted panel",
             "ERROR: panel file gone.kesl cannot be read",
             "5 errors",
         })
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

// One hosted panel (model 26 at Vebus 3) reads each file; the system's
// long names give it two levels. The checker's line for what the card
// ignores or changes, or the error, and the exit status without and with
// --strict.
TEST_F(KeslCheck, PanelFileCasesEachGiveTheirWarningOrError)
{
    // A panel file that declares names uses its own, and then needs levels of its own too. Adding
    // these keeps the "no levels" warning out of cases about something else; the case "own names
    // without levels" leaves them out to get it.
    const std::string withNames = "object KnownDestinations() { numDestinations = 4 }\nobject KnownLevels() { numLevels = 2 }\n";
    // Leaves three blocks open, so each case that uses it has to end with " } } }".
    const std::string key = "object KnownMenus() { obj Menu(1) { obj Button(1) { ";
    // Worked values: 65537 - 65536 = 1 for the cut bV, and "STUDIO 1 PGM" and "STUDIO 1 PVW" both
    // become "STUDIO 1 P" at 10 characters, which is why the checker warns of names alike after
    // the cut. Errors here are the two faults that stop the reading and the refused Level value;
    // the rest are warnings.
    const std::vector<SCheckCase> cases = {
        {"unknown key", key + "bT = \"Source\" bVal = 2 } } }\n", "panel file desk.kesl: unknown key bVal: ignored", 0, 1},
        {"unknown object", "object KnownSauces() { }\n", "panel file desk.kesl: unknown object type KnownSauces", 0, 1},
        {"key function in lower case", key + "bT = \"source\" bV = 2 } } }\n",
         "panel file desk.kesl: menu 1 key 1: bT = \"source\" is no key function (the names are as written, in "
         "capitals): the key is unassigned",
         0, 1},
        {"number cut to 16 bits", key + "bT = \"Source\" bV = 65537 } } }\n",
         "panel file desk.kesl: menu 1 key 1: bV = 65537 is cut to 16 bits: the key takes it as 1", 0, 1},
        {"Source past 64", withNames + "object KnownSources() { numSources = 4 obj Source(65) { sN = \"VTR\" } }\n",
         "panel file desk.kesl: Source(65) is outside 1-64: what it holds is ignored", 0, 1},
        {"Button past 80", "object KnownMenus() { obj Menu(1) { obj Button(81) { bT = \"Take\" } } }\n",
         "panel file desk.kesl: Button(81) is outside 1-80", 0, 1},
        {"Clr past 51", "object KnownColours() { obj Clr(52) { cV = 1 } }\n", "panel file desk.kesl: Clr(52) is outside 1-51",
         0, 1},
        {"Menu past 50", "object KnownMenus() { obj Menu(51) { menuName = \"LAST\" } }\n",
         "panel file desk.kesl: Menu(51) is outside 1-50", 0, 1},
        {"joystick past 8", "object JoyStick() { obj jsMapping(9) { jsMode = 1 } }\n",
         "panel file desk.kesl: jsMapping(9) is outside 1-8", 0, 1},
        {"count cut", withNames + "object KnownSources() { numSources = 100 }\n",
         "panel file desk.kesl: numSources = 100 is cut: the card uses 64", 0, 1},
        {"name cut", withNames + "object KnownDestinations() { obj Destination(1) { dN = \"STUDIO 1 PGM\" } }\n",
         "panel file desk.kesl: Destination(1) name \"STUDIO 1 PGM\" is cut to 10 characters: \"STUDIO 1 P\"", 0, 1},
        {"names alike after the cut",
         withNames + "object KnownDestinations() { obj Destination(1) { dN = \"STUDIO 1 PGM\" }\n"
                     " obj Destination(2) { dN = \"STUDIO 1 PVW\" } }\n",
         "panel file desk.kesl: Destination(1) and Destination(2) both read \"STUDIO 1 P\" after the cut", 0, 1},
        {"NUL byte", key + "bT = \"Take\" " + std::string(1, '\0') + " } } }\n",
         "panel file desk.kesl: the reading stops at line 2, at a NUL byte: the card reads nothing after it", 1, 1},
        {"5000-character identifier", key + std::string(5000, 'k') + " = 1 } } }\n",
         "panel file desk.kesl: the reading stops at line 2, at a word or number longer than 254 characters", 1, 1},
        {"too many contexts", Nested(7),
         "panel file desk.kesl: the card prints \"contextPush: Semantic error. Too many embedded contexts (6)\" while "
         "reading it",
         0, 1},
        {"too many tokens", Args(32), "panel file desk.kesl: the card prints \"push: Semantic error. Too many tokens (32)\"",
         0, 1},
        {"own names without levels", "object KnownSources() { numSources = 4 }\n",
         "panel file desk.kesl: its names (its own) give it no levels: its keys can route nothing", 0, 1},
        {"defLvl as text", "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = \"VA\" } }\n",
         "panel file desk.kesl: subpanel 1: defLvl = VA is no number (the level mask is read as one): the subpanel "
         "starts with no level",
         0, 1},
        {"refused Level value", key + "bT = \"Level\" bV = 17 } } }\n",
         "panel file desk.kesl: menu 1 key 1: Level value 17 is not a level 1..16: the key shows \"Level 17\" and "
         "selects nothing",
         1, 1},
    };
    for (const SCheckCase& c : cases) {
        WriteCleanFolder();
        // The VEBUS1 port gives the panel a bus to be attached to; a panel whose interface no port
        // carries would bring a warning of its own.
        root.WriteFile("live/system05.kesl",
                       std::string(kSystem) + Port(2, "Interface = VEBUS1 Protocol = VEBUS_DUMB") +
                           "object KnownDevices() { obj Device(2) { deviceType = Panel deviceVebus = 3 deviceCode = 26 "
                           "deviceConfig = \"desk.kesl\" } }\n");
        // Replaces the clean table, which has sources but no levels.
        root.WriteFile("live/disnames.kesl", "#####\nobject KnownSources() { numSources = 4 }\n"
                                             "object KnownLevels() { numLevels = 2 }\n");
        root.WriteFile("live/desk.kesl", "#####\n" + c.added);
        EXPECT_EQ(c.code, Run({Live()})) << c.name << "\n" << out.substr(0, 3000);
        // Here errors need their prefix directly before the expected text as well, unlike in the
        // system file test, where the parser's own line may be the expected one.
        const std::string verdict = c.code == 1 ? "ERROR: " : "WARNING: ";
        EXPECT_NE(std::string::npos, out.find(verdict + c.expect)) << c.name << "\n" << out.substr(0, 3000);
        EXPECT_EQ(c.strictCode, Run({"--strict", Live()})) << c.name;
    }
}

// Runs on the example folder of the source tree, not on files made here, so editing those examples
// can break this test. They cover a plain LCD panel, a packed one and an XY panel.
TEST_F(KeslCheck, SampleCardIsClean)
{
    int code = -1;
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("keslcheck"),
                                    {SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/"}, "", 10000,
                                    &out, &code));
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(std::string::npos, out.find("Panel file panel10.kesl (plain, model 26 LCD, 48 keys): 2 menus")) << out;
    EXPECT_NE(std::string::npos, out.find("Panel file panel11.pak (packed, model 24 LCD, 16 keys): 1 menus")) << out;
    EXPECT_NE(std::string::npos, out.find("Panel file panel12.kesl (plain, model 32 XY, 40 keys): 1 menus")) << out;
    EXPECT_NE(std::string::npos, out.find("  window 8: type 2, destination 8, levels VA")) << out;
    // Status 0 alone would allow warnings; this line rules them out.
    EXPECT_NE(std::string::npos, out.find("0 errors, 0 warnings")) << out;
}

TEST_F(KeslCheck, XyPanelWindowsAndScrollLists)
{
    WriteCleanFolder();
    root.WriteFile("live/system05.kesl",
                   std::string(kSystem) + Port(2, "Interface = VEBUS1 Protocol = VEBUS_DUMB") +
                       "object KnownDevices() {\n"
                       " obj Device(2) { deviceType = Panel deviceVebus = 3 deviceCode = 33 deviceConfig = \"xy33.kesl\" }\n"
                       " obj Device(3) { deviceType = Panel deviceVebus = 4 deviceCode = 28 deviceConfig = \"xy28.kesl\" }\n"
                       "}\n");
    root.WriteFile("live/sysnames.kesl", "#####\nobject KnownSources() { numSources = 4 }\nobject KnownLevels() { numLevels = 2 }\n");
    // The meaning of disDest and disLvl depends on disType. For type 2 they are a destination and
    // a level mask: 5 sets bits 0 and 2, listed as "VB". Window 2 has destination 0 and must stay
    // blank with a warning. On the scroll key, bV = 3 is the number of the list, whose entries
    // keep the order of their index: 9 comes before 2.
    root.WriteFile("live/xy33.kesl", "#####\nobject KnownDisplays() { obj Display(1) { disType = 2 disDest = 4 disLvl = 5 }\n"
                                     " obj Display(2) { disType = 2 disDest = 0 } }\n"
                                     "object KnownMenus() { obj Menu(1) { obj Button(21) { bT = \"Dest Scroll Key\" bV = 3\n"
                                     " obj DestScroll(1) { sDst = 9 } obj DestScroll(2) { sDst = 2 } } } }\n");
    // For types 4 and 1 the same keys hold a subpanel and a single level number, so disLvl = 1 is
    // reported as "level number 1" and not as a mask.
    root.WriteFile("live/xy28.kesl", "#####\nobject KnownDisplays() { obj Display(1) { disType = 4 disDest = 2 disLvl = 1 }\n"
                                     " obj Display(2) { disType = 1 disDest = 1 disLvl = 16 } }\n");
    // The two bad windows are warnings, so the status stays 0; the summary line in the list below
    // makes sure there are exactly two.
    EXPECT_EQ(0, Run({Live()})) << out;
    for (const char* line : {
             "Panel file xy33.kesl (plain, model 33 XY, 44 keys)",
             "  window 1: type 2, destination 4, levels VB\n",
             "WARNING: panel file xy33.kesl: window 2: destination 0 is out of range, the window stays blank",
             "  destination scroll list 3: 9 2\n",
             "Panel file xy28.kesl (plain, model 28 XY, 29 keys)",
             "  window 1: type 4, subpanel 2, level number 1\n",
             "WARNING: panel file xy28.kesl: window 2: subpanel 1 or level number 16 is out of range",
             "0 errors, 2 warnings",
         })
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

}  // namespace
