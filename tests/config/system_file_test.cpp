// The system file reader over real files named for the card's Vebus address.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/base/trace.h"
#include "common/protocols/protocol_table.h"
#include "config/sc_config_parser.h"
#include "platform_linux/platform_services.h"
#include "tests/support/deep_nesting.h"
#include "tests/support/harness.h"

namespace {

// Writes configuration text to the system file for Vebus address 0x1c, has the parser fill a
// config from it, and checks the settings and the captured messages. Load expects Init to succeed
// even for a missing, empty or malformed file, so tests judge a bad file by the config and the
// output. Ports, devices, salvos and levels count from 1 in the text and from 0 in the getters. A
// repeated Load reuses the same config, and Init puts it back to defaults first. The address
// decoders and the file-name builder are static functions, tested without the fixture.
class SystemFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Init is given only a folder and works out the file name from this address, so it must be
        // set before Load; 0x1c leads to system1c.kesl.
        CPlatformServices::SetVebusAddress(0x1c);
        TraceEnable(TRACE_CONFIGURATION);
    }
    void Load(const std::string& text, bool write = true)
    {
        // With write false nothing is created, but a file from an earlier Load in the same test
        // would still be there.
        if (write)
            root.WriteFile("live/system1c.kesl", text);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(parser.Init((root.Path() + "/live/").c_str(), config));
        output = testing::internal::GetCapturedStdout();
    }
    sc_test::CardRoot root;
    CScConfigParser parser{BuiltInProtocolTable()};
    CScConfig config;
    std::string output;
};

TEST_F(SystemFile, MissingOrEmptyFileGivesTheDefaults)
{
    // The missing file has to come first: once the second pass has written the empty file, it
    // stays in the folder.
    for (bool present : {false, true}) {
        // Non-default values are planted before each Load, so the checks below prove that Init
        // resets the config and does not merely leave a fresh one alone.
        config.systemMode = RT_MODE_SC;
        config.portSettings[3].PortInterface = PORT_TCP;
        Load("", present);
        EXPECT_EQ("Load file system1c.kesl\n\r", output);
        EXPECT_EQ(RT_MODE_BRIDGE, config.systemMode);
        for (int i = 0; i < SC_MAX_PORT_SETTINGS; ++i)
            EXPECT_EQ(PORT_NONE, config.GetPortSettings(i)->PortInterface) << i;
        // An index beyond the port slots gives null, so a caller looping over ports must stay
        // within the maximum or check the pointer.
        EXPECT_EQ(nullptr, config.GetPortSettings(20));
        for (int i = 0; i < SC_MAX_DEVICE_SETTINGS; ++i)
            EXPECT_EQ(DEVTYPE_NONE, config.GetDeviceSettings(i)->DeviceType) << i;
        for (int n = 0; n < 16; ++n) {
            // By default each level triggers on itself alone, in both directions: level index 3
            // has mask 0x0008.
            EXPECT_EQ(1u << n, config.GetLevelToTriggerOnIn(static_cast<TLevel>(n)));
            EXPECT_EQ(1u << n, config.GetLevelToTriggerOnOut(static_cast<TLevel>(n)));
        }
        EXPECT_EQ(0, config.GetSalvo(0)->NumberOfXpts);
        EXPECT_STREQ("", config.configName);
    }
}

TEST_F(SystemFile, GeneralKeysAndTheModeWords)
{
    Load("object ConfigSettings() {\n"
         "  configName = \"Studio A\"\n"
         "  systemMode = sc\n"
         "  systemMode = SC\n"  // not a mode word: no change
         "  targetTolvServer = 1\n"
         "}\n"
         "object KnownSchedulerSettings() { EarlyTime = -5 LateTime = 7 ProcessDelay = 3 TimeChangeWindow = 9 }\n");
    EXPECT_STREQ("Studio A", config.configName);
    EXPECT_EQ(RT_MODE_SC, config.GetSystemMode());
    // Comes from targetTolvServer = 1.
    EXPECT_TRUE(config.ForwardSalvoRequest());
    // Scheduler times are signed, so a negative value survives.
    EXPECT_EQ(-5, config.schSettings.EarlyTime);
    EXPECT_EQ(9, config.schSettings.TimeChangeWindow);
}

TEST_F(SystemFile, LongConfigNameIsCutTo127)
{
    // The key stands outside any object and is still accepted. Of the 200 characters the first 127
    // are kept.
    Load("configName = \"" + std::string(200, 'n') + "\"");
    EXPECT_EQ(std::string(127, 'n'), config.configName);
}

TEST_F(SystemFile, PortsTheirKeysAndTheirBounds)
{
    // One port per concern: 1 is a TCP server with offsets and ranges, 2 a controlling TCP client,
    // 3 a serial line and 4 a UDP peer. The last three entries must configure nothing: 21 has no
    // slot, 5 uses words in the wrong case, and the huge number must not be cut down to a valid
    // one.
    Load("object KnownPorts() {\n"
         "  obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 SourceOffset = 2 DestinationOffset = -1\n"
         "                ValidDestStart = 5 ValidDestEnd = 65546 ValidLevels = VA PeriodicRefresh = 0 }\n"
         "  obj Port(2) { Interface = TCP Protocol = ZELNOR_ROUTER TcpPort = 2003 ClientIp = \"127.0.0.1\"\n"
         "                ControllingProtocol = 1 ControllingLevels = VAB PeriodicRefresh = 500 PeriodicPoll = 250\n"
         "                RefreshOnConnection = 1 ProtocolCustom = panelstatus }\n"
         "  obj Port(3) { Interface = COM2 Protocol = \"PROBEL2\" Baudrate = 9600 Parity = Even DataBits = 7\n"
         "                StopBits = 2 RS422Mode = 1 AllowUpdatesAsTakes = 1 ProtocolCustom = PanelStatus }\n"
         "  obj Port(4) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = 5000 RemoteIp = \"10.1.2.3\" }\n"
         "  obj Port(21) { Interface = COM1 Protocol = ZELNOR }\n"
         "  obj Port(5) { Interface = com1 Protocol = Zelnor }\n"
         "  obj Port(4294967297) { Interface = COM1 }\n"  // must not wrap around to Port(2)
         "}\n");
    const TPortSettings* p = config.GetPortSettings(0);
    // 4294967297 is 2^32 + 1, which leaves 1 when cut to 32 bits; a wrap of that kind would have
    // turned this port into COM1.
    EXPECT_EQ(PORT_TCP, p->PortInterface);
    EXPECT_EQ(PROTOCOL_ZELNOR, p->Protocol);
    EXPECT_EQ(3737, p->SocketPortNumber);
    EXPECT_TRUE(p->IsServer);  // TcpPort alone: a server
    EXPECT_EQ(2, p->SourceOffset);
    EXPECT_EQ(-1, p->DestOffset);
    // Unlike source and destination indices elsewhere, the valid range is kept as written and not
    // lowered by one.
    EXPECT_EQ(5, p->ValidDestStart);
    // 65546 - 65536 = 10.
    EXPECT_EQ(10, p->ValidDestEnd);  // truncated to 16 bits
    // Level letters become bits, V = 1, A = 2 and B = 4, so VA is 3 and the VAB of the next port
    // is 7.
    EXPECT_EQ(0x0003, p->ValidLevels);
    // One key serves as switch and period: 0 turns the refresh off, while 500 on the next port
    // turns it on with a period of 500 ms.
    EXPECT_FALSE(p->PeriodicRefresh);

    p = config.GetPortSettings(1);
    EXPECT_EQ(PROTOCOL_ZELNOR_ROUTER, p->Protocol);
    EXPECT_FALSE(p->IsServer);  // ClientIp after TcpPort: a client
    const unsigned char lo[4] = {127, 0, 0, 1};
    EXPECT_EQ(0, memcmp(lo, p->ClientIpAddress, 4));
    EXPECT_TRUE(p->Controlling);
    EXPECT_EQ(0x0007, p->ControllingLevels);
    EXPECT_TRUE(p->PeriodicRefresh);
    EXPECT_EQ(500, p->PeriodicRefreshTimeMs);
    EXPECT_TRUE(p->PeriodicPoll);
    EXPECT_EQ(250, p->PeriodicPollTimeMs);
    EXPECT_TRUE(p->RefreshRoutesOnNewConnection);
    // The word panelstatus sets bit 0. Port 3 spells it PanelStatus and gets no bit.
    EXPECT_EQ(1u, p->ProtocolExtensions);
    EXPECT_EQ(PORT_TCP, p->PortInterface);  // Port(4294967297) did not land here

    p = config.GetPortSettings(2);
    EXPECT_EQ(PORT_COM2, p->PortInterface);
    EXPECT_EQ(PROTOCOL_PROBEL_SWP02, p->Protocol);
    EXPECT_EQ(9600, p->BaudRate);
    // The parity word is stored as a single letter.
    EXPECT_EQ('E', p->Parity);
    EXPECT_EQ(7, p->Databits);
    EXPECT_EQ(2, p->Stopbits);
    EXPECT_EQ(1, p->Rs422);
    EXPECT_TRUE(p->AllowUpdatesAsTakes);
    EXPECT_EQ(0u, p->ProtocolExtensions);  // the word is exact

    p = config.GetPortSettings(3);
    EXPECT_EQ(PORT_UDP, p->PortInterface);
    EXPECT_EQ(5000, p->SocketPortNumber);
    // RemoteIp with a UdpPort does not make the port a server, whereas a lone TcpPort does.
    EXPECT_FALSE(p->IsServer);

    p = config.GetPortSettings(4);  // names are case-sensitive
    EXPECT_EQ(PORT_NONE, p->PortInterface);
    EXPECT_EQ(PROTOCOL_NONE, p->Protocol);
}

TEST_F(SystemFile, DevicesAndTheirTexts)
{
    // Device(256) is the last slot and Device(257) must be dropped. Device(2) mixes a type word in
    // the wrong case with an overlong file name, to show that one bad value does not stop the rest
    // of the entry.
    Load("object KnownDevices() {\n"
         "  obj Device(1) { deviceType = Router deviceVebus = 26 deviceCode = 3 deviceInterface = TCP\n"
         "                  deviceInterfaceId = 2003 deviceProtocol = ZELNOR_ROUTER deviceIp = \"192.168.1.20\"\n"
         "                  deviceLevels = VA deviceConfig = \"panel01.kesl\" deviceOptions = \"fast mode\" }\n"
         "  obj Device(256) { deviceType = Krt }\n"
         "  obj Device(257) { deviceType = Panel }\n"
         "  obj Device(2) { deviceType = panel deviceConfig = \"" + std::string(200, 'c') + "\" }\n"
         "}\n");
    const TDeviceSettings* d = config.GetDeviceSettings(0);
    EXPECT_EQ(DEVTYPE_ROUTER, d->DeviceType);
    EXPECT_EQ(26, d->DeviceVebus);
    EXPECT_EQ(3, d->DeviceCode);
    EXPECT_EQ(PORT_TCP, d->DeviceInterface);
    EXPECT_EQ(2003, d->DeviceInterfaceId);
    EXPECT_EQ(PROTOCOL_ZELNOR_ROUTER, d->DeviceProtocol);
    const unsigned char ip[4] = {192, 168, 1, 20};
    EXPECT_EQ(0, memcmp(ip, d->DeviceIpAddress, 4));
    EXPECT_EQ(0x0003, d->DeviceLevels);
    EXPECT_STREQ("panel01.kesl", d->DeviceConfigFilename);
    EXPECT_STREQ("fast mode", d->DeviceOptions);
    // Number 256 lands at index 255, so the device number is not squeezed into 8 bits.
    EXPECT_EQ(DEVTYPE_KRT, config.GetDeviceSettings(255)->DeviceType);
    // The lower-case panel is not a type word, so the type stays at none, yet the file name of the
    // same entry is stored, cut to 127 characters.
    EXPECT_EQ(DEVTYPE_NONE, config.GetDeviceSettings(1)->DeviceType);
    EXPECT_EQ(std::string(127, 'c'), config.GetDeviceSettings(1)->DeviceConfigFilename);
}

TEST_F(SystemFile, SalvoCrosspointsAreNumberedInFileOrder)
{
    // Salvo(3) holds two good crosspoints followed by four that must be dropped, each for its own
    // reason. The other salvos probe the numbering: a lone second crosspoint, a salvo number past
    // the end and a crosspoint number past the end.
    Load("object KnownSalvos() {\n"
         "  obj Salvo(3) {\n"
         "    obj SalvoXpt(1) { salvoXptSrc = 4 salvoXptDest = 10 salvoXptLevels = VA }\n"
         "    obj SalvoXpt(2) { salvoXptSrc = 5 salvoXptDest = 11 salvoXptLevels = B }\n"
         "    obj SalvoXpt(3) { salvoXptSrc = 5 salvoXptDest = 12 }\n"                       // no levels
         "    obj SalvoXpt(4) { salvoXptSrc = 5 salvoXptDest = 12 salvoXptLevels = va }\n"   // decodes to 0
         "    obj SalvoXpt(5) { salvoXptSrc = 0 salvoXptDest = 12 salvoXptLevels = V }\n"    // source 0
         "    obj SalvoXpt(6) { salvoXptSrc = 1 salvoXptDest = 65 salvoXptLevels = V }\n"    // dest 65
         "  }\n"
         "  obj Salvo(4) { obj SalvoXpt(2) { salvoXptSrc = 1 salvoXptDest = 2 salvoXptLevels = V } }\n"
         "  obj Salvo(251) { obj SalvoXpt(1) { salvoXptSrc = 1 salvoXptDest = 2 salvoXptLevels = V } }\n"
         "  obj Salvo(5) { obj SalvoXpt(65) { salvoXptSrc = 1 salvoXptDest = 2 salvoXptLevels = V } }\n"
         "}\n");
    const TSalvo* s = config.GetSalvo(2);
    // Entries 3 to 6 neither store a crosspoint nor raise the count.
    ASSERT_EQ(2, s->NumberOfXpts);
    // Source 4 and destination 10 are stored less one, as 3 and 9.
    EXPECT_EQ(3, s->Xpts[0].Source);
    EXPECT_EQ(9, s->Xpts[0].Dest);
    EXPECT_EQ(0x0003, s->Xpts[0].Levels);
    EXPECT_EQ(10, s->Xpts[1].Dest);
    EXPECT_EQ(0x0004, s->Xpts[1].Levels);
    // Only SalvoXpt(2): the count is 2 and the first entry is untouched.
    EXPECT_EQ(2, config.GetSalvo(3)->NumberOfXpts);
    // Entry 1 was never given. Code that walks a salvo by its count therefore meets an entry with
    // an empty level mask and must expect it.
    EXPECT_EQ(0, config.GetSalvo(3)->Xpts[0].Levels);
    // Crosspoint 65 is out of range, so Salvo(5) stays empty.
    EXPECT_EQ(0, config.GetSalvo(4)->NumberOfXpts);
    // Salvo(251) has no slot, and asking for its index gives null, as with ports.
    EXPECT_EQ(nullptr, config.GetSalvo(250));
}

TEST_F(SystemFile, LevelTriggers)
{
    // TrigLev sets the mask for incoming changes and UpdateLev the one for outgoing, both on the
    // level named by the enclosing ExtScLev. Numbers 17 and 65537 are out of range; the latter cut
    // to 16 bits would be 1, and its VABC would replace the VA set for level 1.
    Load("TrigLev = VA\n"  // before any ExtScLev: level 1
         "object ExtScLev(2) { TrigLev = VAB UpdateLev = B }\n"
         "object ExtScLev(17) { TrigLev = VAB }\n"
         "object ExtScLev(65537) { TrigLev = VABC }\n");
    EXPECT_EQ(0x0003, config.GetLevelToTriggerOnIn(0));
    EXPECT_EQ(0x0007, config.GetLevelToTriggerOnIn(1));
    EXPECT_EQ(0x0004, config.GetLevelToTriggerOnOut(1));
    // Level 1 was given only a TrigLev, so its outgoing mask keeps the default bit.
    EXPECT_EQ(0x0001, config.GetLevelToTriggerOnOut(0));
    for (int n = 2; n < 16; ++n)
        EXPECT_EQ(1u << n, config.GetLevelToTriggerOnIn(static_cast<TLevel>(n))) << n;
    // An index past the sixteen levels yields an empty mask, which matches no level.
    EXPECT_EQ(0, config.GetLevelToTriggerOnIn(16));
}

TEST_F(SystemFile, SyntaxErrorKeepsWhatCameBefore)
{
    Load("object ConfigSettings() { systemMode = sc }\nobject KnownPorts() { obj Port(1) { Interface = } }");
    EXPECT_EQ(RT_MODE_SC, config.GetSystemMode());
    EXPECT_NE(std::string::npos, output.find("Line 2: Syntax error"));
}

TEST_F(SystemFile, DeepNestingHaltsTheReader)
{
    Load(sc_test::DeepNesting(200000, "object ConfigSettings() { systemMode = sc }\n"));
    EXPECT_EQ(RT_MODE_SC, config.GetSystemMode());
    EXPECT_NE(std::string::npos, output.find("Line 2: Nesting too deep (256)\n")) << output.substr(0, 200);
}

TEST(DottedAddress, GroupsSeparatorsAndShortForms)
{
    // The lenient decoder closes a group at each separator and at the end of the text, keeping the
    // low 8 bits of its value: 300 - 256 = 44. An empty text still closes one group, which writes
    // a 0 into the first byte.
    struct {
        const char* text;
        unsigned char expect[4];
    } const cases[] = {
        {"10.1.2.3", {10, 1, 2, 3}},
        {"300.1.2.3", {44, 1, 2, 3}},   // low 8 bits
        {"10.1", {10, 1, 9, 9}},        // the last two as they were
        {"10..3.4", {10, 0, 3, 4}},     // two separators give a 0 byte
        {"1-2 3x4", {1, 2, 3, 4}},      // any separator
        {"", {0, 9, 9, 9}},
    };
    for (const auto& c : cases) {
        // The nines mark bytes the decoder never wrote, which is how the short forms show up.
        unsigned char out[4] = {9, 9, 9, 9};
        CScConfigParser::DecodeDeviceIP(out, c.text);
        EXPECT_EQ(0, memcmp(c.expect, out, 4)) << c.text;
    }
}

// AcceptFrom limits who may use a port: only a whole dotted address counts,
// and anything else serves nobody rather than whatever the digits make.
TEST(StrictAddress, OnlyFourDecimalGroupsOfAByte)
{
    // Several texts the lenient decoder takes are refused here: short forms, empty groups, other
    // separators and values above 255. A trailing space, a fifth group and a four-digit group such
    // as 0010 are refused as well, even where the number itself would fit.
    struct {
        const char* text;
        bool ok;
        unsigned char expect[4];
    } const cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}}, {"10.1.2.255", true, {10, 1, 2, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},     {"300.1.2.3", false, {9, 9, 9, 9}},
        {"10.1", false, {9, 9, 9, 9}},       {"10..3.4", false, {9, 9, 9, 9}},
        {"1-2 3x4", false, {9, 9, 9, 9}},    {"10.1.2.3 ", false, {9, 9, 9, 9}},
        {"10.1.2.3.4", false, {9, 9, 9, 9}}, {"0010.1.2.3", false, {9, 9, 9, 9}},
        {"", false, {9, 9, 9, 9}},           {"localhost", false, {9, 9, 9, 9}},
    };
    for (const auto& c : cases) {
        unsigned char out[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.ok, CScConfigParser::DecodeStrictIPv4(out, c.text)) << c.text;
        // On refusal the output must still hold its nines, so a caller keeps whatever it had put
        // there before the call.
        EXPECT_EQ(0, memcmp(c.expect, out, 4)) << c.text;
    }
}

TEST_F(SystemFile, AcceptFromAndTheConsoleIdleTime)
{
    // Port 1 has a valid AcceptFrom, port 2 a short form that the strict decoder refuses, and port
    // 3 none at all.
    Load("object ConfigSettings() { ConsoleIdleMinutes = 5 }\n"
         "object KnownPorts() {\n"
         "  obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3739 AcceptFrom = \"127.0.0.1\" }\n"
         "  obj Port(2) { Interface = TCP Protocol = ZELNOR TcpPort = 3740 AcceptFrom = \"127.1\" }\n"
         "  obj Port(3) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 }\n"
         "}\n");
    EXPECT_EQ(5, config.consoleIdleMinutes);
    const unsigned char lo[4] = {127, 0, 0, 1}, none[4] = {0, 0, 0, 0};
    EXPECT_TRUE(config.GetPortSettings(0)->AcceptFromSet);
    EXPECT_EQ(0, memcmp(lo, config.GetPortSettings(0)->AcceptFromAddress, 4));
    EXPECT_TRUE(config.GetPortSettings(0)->IsServer);  // not a client, as ClientIp would make it
    // The malformed address still sets the flag, with four zero bytes beside it. Were the flag
    // left off, port 2 would look just like port 3, which has no restriction.
    EXPECT_TRUE(config.GetPortSettings(1)->AcceptFromSet);
    EXPECT_EQ(0, memcmp(none, config.GetPortSettings(1)->AcceptFromAddress, 4));
    EXPECT_FALSE(config.GetPortSettings(2)->AcceptFromSet);
    // Each text first sets 9 and then a value that must be ignored, so reading 9 back shows the
    // earlier setting was kept and not replaced by a default or a clamped number. 1441 is one more
    // than the minutes in a day.
    for (const char* bad : {"0", "-3", "1441", "soon"}) {
        Load(std::string("ConsoleIdleMinutes = 9 ConsoleIdleMinutes = ") + bad + "\n");
        EXPECT_EQ(9, config.consoleIdleMinutes) << bad;
    }
    // The previous Load left 9 behind, so this also shows that an empty file brings the default
    // back.
    Load("");
    EXPECT_EQ(SC_CONSOLE_IDLE_MINUTES, config.consoleIdleMinutes);
}

TEST(SystemFileName, TwoLowerCaseHexDigits)
{
    char name[32];
    ASSERT_TRUE(CScConfigParser::SystemFileName(0x1c, name, sizeof name));
    EXPECT_STREQ("system1c.kesl", name);
    // A small address is padded to two digits, so the name always has the same length.
    ASSERT_TRUE(CScConfigParser::SystemFileName(0, name, sizeof name));
    EXPECT_STREQ("system00.kesl", name);
    // system1c.kesl needs 13 characters and a terminator, 14 bytes in all. With only 8 the
    // function returns false, so callers must check the result before using the name.
    EXPECT_FALSE(CScConfigParser::SystemFileName(0x1c, name, 8));
}

}  // namespace
