// The controller's menu actions against a real protocol manager (route
// table, protocols on ports, device manager) and configuration manager.
#include <gtest/gtest.h>

#include "common/base/trace.h"
#include "common/protocols/protocol_table.h"
#include "common/system/config_manager.h"
#include "menus/menu_manager.h"
#include "tests/common/routing/rig.h"
#include "tests/support/memory_port.h"

namespace {

using routing_test::Keep;

// A protocol that knows what its device 0x11 is.
class CDescribingProtocol : public routing_test::CTestProtocol {
public:
    using CTestProtocol::CTestProtocol;
    // For other ids the && stops before snprintf, so out stays untouched and the answer is false.
    // That gives the device list both a device with a description and devices without one.
    bool DescribeDevice(int id, char* out, int max) override
    {
        return id == 0x11 && snprintf(out, static_cast<size_t>(max), "model 24, offline: never answered") > 0;
    }
    bool CardDetailLine(int n, char* out, int max) override
    {
        return n < 2 && snprintf(out, static_cast<size_t>(max), "figures %d", n + 1) > 0;
    }
};

// Four protocols wired to a real manager. One index ties kind, object and port together: 0 Zelnor
// on TCP, 1 Probel SWP02 on serial, 2 Zirodo-Zire on UDP, 3 Lawo with no port. The expected lists
// below rely on this order.
struct World {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    CConfigurationManager cm{BuiltInProtocolTable()};
    routing_test::CTestProtocol* prots[4];
    sc_test::MemoryPort tcp{PORT_TYPE_TCP_SERVER, 2500};
    // Serial ids count from 0 and are shown from 1, so id 2 appears as "COM 3". TCP and UDP ids
    // are port numbers and appear unchanged.
    sc_test::MemoryPort com{PORT_TYPE_SERIAL, 2};
    sc_test::MemoryPort udp{PORT_TYPE_UDP, 3000};

    World()
    {
        routing_test::OpenStore(&root);
        const eProtocols kinds[4] = {PROTOCOL_ZELNOR, PROTOCOL_PROBEL_SWP02, PROTOCOL_ZIRODOZIRE, PROTOCOL_LAWO};
        for (int i = 0; i < 4; ++i) {
            // Indexes 1 and 2 get the describing class, one on a serial line and one on a socket,
            // so the card details test can tell a protocol left out for its port from one with
            // nothing to say.
            prots[i] = Keep(i == 1 || i == 2 ? new CDescribingProtocol(kinds[i], "T")
                                             : new routing_test::CTestProtocol(kinds[i], "T"));
            // Registration has to come before AllocateProtocol in the second loop, which then
            // hands back these same objects. The device test counts on that: it names prots[2] as
            // owner and expects the UDP port given to p here.
            pm.RegisterTestProtocol(prots[i]);
        }
        devices.Init();
        pm.Init(&config, &devices, nullptr);
        pm.SetRouteTableMode(RT_MODE_SC);
        // The null entry leaves the fourth protocol without a port, which the protocol list shows
        // as "Unknown Idx 0".
        IPortIO* ports[4] = {&tcp, &com, &udp, nullptr};
        for (int i = 0; i < 4; ++i) {
            CProtocol* p = pm.AllocateProtocol(kinds[i]);
            p->Init(&pm);
            pm.AddProtocol(p, ports[i]);
        }
        // Started last, when each protocol has been initialised and added with its port.
        pm.Start();
    }
};

World& TheWorld()
{
    // Built on first use and never destroyed, so routes, devices and requests made by one test are
    // still there in the next. Tests must use levels and devices of their own, or clear what they
    // depend on.
    static World* w = Keep(new World);  // protocol threads outlive any test
    return *w;
}

class Actions : public ::testing::Test {
protected:
    // The menu output is reset before this test's port is attached as number 1, the same number
    // Run passes to the actions.
    void SetUp() override
    {
        World& w = TheWorld();
        CMenuManager::SetManagers(&w.pm, &w.cm);
        menuio_init();
        menuio_attach_port(1, &out);
    }
    // out is destroyed with the fixture, so the menu output is reset first and does not go on
    // using it.
    void TearDown() override { menuio_init(); }

    // Calls an action directly, as if text had been typed at its prompt, and returns just what
    // that action sent: the first TakeSent throws away earlier output. A null text is passed on
    // with length 0.
    std::string Run(int (*fn)(const char*, int, int), const char* text)
    {
        out.TakeSent();
        fn(text, text != nullptr ? static_cast<int>(strlen(text)) : 0, 1);
        return out.TakeSent();
    }

    sc_test::MemoryPort out;
};

const char kHeader[] = "Output 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16\t\r\n";

// Builds a row of 16 unrouted cells. EmptyRow(17) starts with "0017: ", followed by sixteen "--- "
// cells and the line end, so each cell is four characters wide.
std::string EmptyRow(int first)
{
    char label[8];
    snprintf(label, sizeof label, "%04d: ", first);
    std::string row = label;
    for (int i = 0; i < 16; ++i)
        row += "--- ";
    return row + "\r\n";
}

TEST_F(Actions, RouteTableOfAnEmptyLevel)
{
    // Level 16 is used because no test here routes anything on it. The rows start at 1, 17, 33 and
    // 49 and so cover 64 destinations.
    EXPECT_EQ(kHeader + EmptyRow(1) + EmptyRow(17) + EmptyRow(33) + EmptyRow(49), Run(show_route_table, "16"));
}

TEST_F(Actions, RouteTableShowsTheSourceOnTheAskedLevelOnly)
{
    // SetXPT takes destination and source counted from 0 and a bit mask of levels. 17, 4 and 1u <<
    // 1 therefore appear as destination 18, source 005, level 2.
    World& w = TheWorld();
    // Source 5 to destination 18 on level 2 (numbers from 1).
    ASSERT_TRUE(w.pm.SetXPT(17, 4, 1u << 1, nullptr));
    ASSERT_TRUE(w.pm.SetXPT(63, 63, 1u << 1, nullptr));
    std::string shown = Run(show_route_table, "2");
    // Destination 18 is the second cell of the row that starts at 17: one empty cell, then 005,
    // then 14 empty cells make 16.
    std::string row17 = "0017: --- 005 ";
    for (int i = 0; i < 14; ++i)
        row17 += "--- ";
    EXPECT_NE(std::string::npos, shown.find(row17 + "\r\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("--- 064 \r\n")) << shown;  // last cell of 0049
    // Level 3 must still be empty, which shows that the routes above were neither stored nor shown
    // on a neighbouring level.
    EXPECT_EQ(kHeader + EmptyRow(1) + EmptyRow(17) + EmptyRow(33) + EmptyRow(49), Run(show_route_table, "3"));
}

TEST_F(Actions, IdleSourceKeepsTheColumnWidth)
{
    World& w = TheWorld();
    // An idle source is shown as "IDL", three characters like a number or "---". The 002 after it
    // checks that the next cell keeps its place.
    ASSERT_TRUE(w.pm.SetXPT(0, SRCDEST_IDLE, 1u << 0, nullptr));
    ASSERT_TRUE(w.pm.SetXPT(1, 1, 1u << 0, nullptr));
    std::string shown = Run(show_route_table, "1");
    std::string row1 = "0001: IDL 002 ";
    for (int i = 0; i < 14; ++i)
        row1 += "--- ";
    EXPECT_NE(std::string::npos, shown.find(row1 + "\r\n")) << shown;
}

TEST_F(Actions, RouteTableRejectsLevelsOutsideOneToSixteen)
{
    // Besides the values just outside the range, the list has text without a leading digit and a
    // number too large for 64 bits, which must not wrap round into a valid level.
    for (const char* bad : {"17", "0", "", "abc", "-1", "99999999999999999999", "x5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ("Error: Incorrect level number!\r\n\r", Run(show_route_table, bad));
    }
    EXPECT_EQ("Error: Incorrect level number!\r\n\r", Run(show_route_table, nullptr));
    // Level 1 is the lowest one accepted. Only the header is compared, because the idle source
    // test may already have put routes on this level of the shared world.
    EXPECT_EQ(0u, Run(show_route_table, "1").find(kHeader));
}

TEST_F(Actions, ProtocolListNamesKindsAndPorts)
{
    EXPECT_EQ("System Protocols:\r\nIDX   Protocol    Port\r\n"
              "01:   Zelnor on TCP Server Port 2500\r\n"
              "02:   Probel SWP02 on COM 3\r\n"
              "03:   Zirodo-Zire on UDP Port 3000\r\n"
              "04:   Lawo Protocol on Unknown Idx 0\r\n"
              "\r\n",
              Run(show_system_protocols, ""));
}

TEST_F(Actions, NamesOfEveryKindAndPortType)
{
    // Indexed by the value of eProtocols. The loop runs up to and including PROTOCOL_MAX, so a new
    // kind needs its name at the matching place here, or later names shift and the loop can read
    // past the end.
    const char* const names[] = {"Unknown", "Vebus (Hosted Panels)", "Vebus (Slave)", "Zelnor", "Zirodo-Zire",
                                 "Zirodo-Zire (Client)", "KRT Vebus Router Protocol",
                                 "Zelnor Router Control Protocol", "Probel SWP02", "Probel SWP08", "SMS7000",
                                 "Jupiter Ascii", "Leitch Passthrough", "TSL UMD", "Lawo Protocol", "Unknown"};
    for (int k = 0; k <= PROTOCOL_MAX; ++k) {
        routing_test::CTestProtocol p(static_cast<eProtocols>(k), "N");
        EXPECT_STREQ(names[k], get_protocol_name(&p)) << k;
    }
    EXPECT_STREQ("Unknown", get_protocol_name(nullptr));

    // Serial and Vebus ids are shown one higher, TCP and UDP ids as they are. The remaining types
    // give "Unknown Idx" with number 0, whatever their id: virtual port 4 also gives 0.
    struct {
        ePortInterfaceType type;
        int id;
        const char* name;
        int number;
    } const ports[] = {
        {PORT_TYPE_SERIAL, 0, "COM", 1},       {PORT_TYPE_VEBUS, 1, "VEBUS", 2},
        {PORT_TYPE_TCP_SERVER, 3737, "TCP Server Port", 3737},
        {PORT_TYPE_TCP_CLIENT, 2003, "TCP Client Port", 2003},
        {PORT_TYPE_UDP, 1234, "UDP Port", 1234}, {PORT_TYPE_NONE, -1, "Unknown Idx", 0},
        {PORT_TYPE_VIRTUAL, 4, "Unknown Idx", 0},
    };
    routing_test::CTestProtocol p(PROTOCOL_ZELNOR, "N");
    for (const auto& c : ports) {
        sc_test::MemoryPort port(c.type, c.id);
        p.SetProtocolInterface(static_cast<IPortIO*>(&port));
        // No case expects -7, so a match proves that the call wrote the number.
        int number = -7;
        EXPECT_STREQ(c.name, get_interface_name(&p, &number));
        EXPECT_EQ(c.number, number);
    }
    // The last port of the loop is already destroyed, so p must stop pointing to it before it is
    // asked again. The null also covers a protocol without a port.
    p.SetProtocolInterface(nullptr);
    int number = -7;
    EXPECT_STREQ("Unknown Idx", get_interface_name(&p, &number));
    EXPECT_EQ(0, number);
    EXPECT_STREQ("Unknown Idx", get_interface_name(nullptr, &number));
}

TEST_F(Actions, DeviceListShowsValidDevicesWithTheirOwners)
{
    World& w = TheWorld();
    // The empty list is checked first, so this test depends on no other test having made a device
    // valid in the shared world.
    EXPECT_EQ("Managed Devices:\r\nDesc\t   Protocol\t\t  Port\t\tState\r\n\r\n", Run(show_managed_devices, ""));
    w.devices.SetDeviceValid(0x05);
    w.devices.SetDeviceValid(0x1a);
    w.devices.SetDeviceValid(0xfe);
    // The owner is given here without any status report. The first line for 11 therefore names no
    // protocol, while the address line below it does. It is set last but listed second, since the
    // list goes by address.
    w.devices.SetDeviceValid(0x11, w.prots[2]);  // given to a protocol, never reported
    ASSERT_TRUE(w.devices.SetDeviceStatus(0x1a, DEVICESTAT_ONLINE, w.prots[0]));
    ASSERT_TRUE(w.devices.SetDeviceStatus(0xfe, DEVICESTAT_ONLINE, w.prots[1]));
    // Going online and then offline keeps the owner: fe still shows its protocol and port beside
    // [OFFLINE], while 05, which never had an owner, shows neither. Its protocol has no
    // description for fe, so the address line ends after the name.
    ASSERT_TRUE(w.devices.SetDeviceStatus(0xfe, DEVICESTAT_OFFLINE, w.prots[1]));
    // Each line as it was, and under it the address in decimal (as the
    // system file counts), the port, the protocol and what it knows.
    EXPECT_EQ(
        "Managed Devices:\r\nDesc\t   Protocol\t\t  Port\t\tState\r\n"
        "Device 05 is [OFFLINE]\r\n"
        "    address 5: given to no protocol\r\n"
        "Device 11 is [OFFLINE]\r\n"
        "    address 17 on UDP Port 3000, Zirodo-Zire: model 24, offline: never answered\r\n"
        "Device 1a Zelnor on TCP Server Port 2500 [ONLINE]\r\n"
        "    address 26 on TCP Server Port 2500, Zelnor\r\n"
        "Device fe Probel SWP02 on COM 3 [OFFLINE]\r\n"
        "    address 254 on COM 3, Probel SWP02\r\n"
        "\r\n",
        Run(show_managed_devices, ""));
}

TEST_F(Actions, TraceItemsAreSwitchedByNumber)
{
    // The bitmap is global to the process, so it is saved here and put back at the end. The checks
    // use EXPECT, which does not leave the test early, so the restore is reached after a mismatch
    // too.
    const uint32_t saved = __trace_enable_bitmap.load();
    __trace_enable_bitmap = 0;
    struct {
        int (*fn)(const char*, int, int);
        const char* text;
        // The whole bitmap expected after the step. The steps build on each other, so their order
        // matters: items 0, 31 and 7 give 0x1 + 0x80000000 + 0x80 = 0x80000081, and disabling 31
        // and then 0 leaves 0x80. 4294967297 is 2^32 + 1 and would switch item 1 if cut to 32
        // bits.
        uint32_t mask;
    } const steps[] = {
        {set_trace_enable, "0", 0x1},
        {set_trace_enable, "33", 0x1},          // 32 and more change nothing
        {set_trace_enable, "32", 0x1},
        {set_trace_enable, "4294967297", 0x1},  // no wrap into a small bit
        {set_trace_enable, "", 0x1},
        {set_trace_enable, "abc", 0x1},
        {set_trace_enable, "31", 0x80000001u},
        {set_trace_enable, " 7", 0x80000081u},
        {set_trace_disable, "40", 0x80000081u},
        {set_trace_disable, "31", 0x81},
        {set_trace_disable, "0", 0x80},
        {set_trace_enable, "2", 0x84},
        {set_trace_disable_all, "", 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        // The actions print nothing, not even for a number they ignore, so the bitmap is the only
        // sign of what happened.
        EXPECT_EQ("", Run(s.fn, s.text));
        EXPECT_EQ(s.mask, __trace_enable_bitmap.load());
    }
    __trace_enable_bitmap = saved;
}

TEST_F(Actions, LoggingInfoListsTheNineItems)
{
    const uint32_t saved = __trace_enable_bitmap.load();
    TraceSetName(0, "Configuration");
    TraceSetName(1, "TAKE");
    // Bits 0 and 1 are set, so the two items named above show 1, while item 8, with no name and no
    // bit, shows empty brackets and 0.
    __trace_enable_bitmap = 0x3;
    std::string shown = Run(show_logging_info, nullptr);
    EXPECT_EQ(0u, shown.find("NOTE: This option should only be used under the\r\n\r"
                             "supervision of Halvek technical support staff.\r\n\r\nLogged Items\r\n"
                             " Log Item 0 [Configuration] = 1\r\n Log Item 1 [TAKE] = 1\r\n"))
        << shown;
    EXPECT_NE(std::string::npos, shown.find(" Log Item 8 [] = 0\r\n\r\n\r\n\r\n"));
    // Items run from 0 to 8; this catches a list that goes on past the ninth.
    EXPECT_EQ(std::string::npos, shown.find("Log Item 9"));
    __trace_enable_bitmap = saved;
}

TEST_F(Actions, ReconfigureAsksForExactlyOneRebuildOnYes)
{
    World& w = TheWorld();
    // Asking also clears the request. The result is dropped here so that a request left in the
    // shared world cannot affect the first case.
    w.cm.ReconfigureRequired();
    // The first character decides, in either case: "Yes please" counts as yes. A leading space is
    // not skipped, so " y" is invalid, unlike the trace numbers, where " 7" is accepted.
    struct {
        const char* answer;
        bool requested;
        const char* shown;
    } const cases[] = {
        {"y", true, ""}, {"Yes please", true, ""}, {"n", false, ""}, {"No", false, ""},
        {"", false, "Invalid entry, must be y/n\r\n"}, {"maybe", false, "Invalid entry, must be y/n\r\n"},
        {" y", false, "Invalid entry, must be y/n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(c.shown, Run(reconfigure_card, c.answer));
        // Run must come first, because it makes the request that this call reads and clears. Each
        // case thus starts with none pending.
        EXPECT_EQ(c.requested, w.cm.ReconfigureRequired());
    }
    // Two yes answers before anyone asks leave a single request: the first question gets true and
    // the second false.
    reconfigure_card("y", 1, 1);
    reconfigure_card("y", 1, 1);
    EXPECT_TRUE(w.cm.ReconfigureRequired());
    EXPECT_FALSE(w.cm.ReconfigureRequired());
}

TEST_F(Actions, RebootAnswersOtherThanYesDoNothing)
{
    // A no in either case ends silently, while other text, and an empty answer too, brings the
    // message. The yes answer is not tried here.
    EXPECT_EQ("", Run(reboot_card, "n"));
    EXPECT_EQ("", Run(reboot_card, "N"));
    EXPECT_EQ("Invalid entry, must be y/n\r\n", Run(reboot_card, "q"));
    EXPECT_EQ("Invalid entry, must be y/n\r\n", Run(reboot_card, ""));
}

TEST_F(Actions, WarningsAndTheActionsThatDoNothing)
{
    // The expected text mixes CR LF with a lone CR and is compared byte for byte, so evening out
    // the line ends in the menu code would fail here.
    EXPECT_EQ("NOTE: In all menus, changes made will only take\r\n\r"
              "effect if you select \"Save and Exit\"\r\n\r\n\r\n\r",
              Run(display_warning, nullptr));
    EXPECT_EQ("NOTE: This option should only be used under the\r\n\r"
              "supervision of Halvek technical support staff.\r\n\r\n\r\n",
              Run(display_debug_warning, nullptr));
    EXPECT_EQ("", Run(card_enable_buzzer, ""));
    EXPECT_EQ("", Run(show_cpu_processes, ""));
}

// Each UART with its line format and what it counted, then the figures of
// the protocols on the serial and Vebus lines (not of those on sockets).
TEST_F(Actions, CardDetailsShowEachLineAndWhatItsProtocolCounted)
{
    const std::string out = Run(show_card_details, "");
    // Only the fixed text around the counters is searched for, since their values are not known in
    // advance. The line must come first in the output.
    EXPECT_EQ(0u, out.find("UART VEBUS1: 38400 8N1, bytes in ")) << out;
    EXPECT_NE(std::string::npos, out.find(", outside frames ")) << out;
    EXPECT_NE(std::string::npos, out.find(", checksum errors ")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\nUART COM1  : not started\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\nUART COM2  : not started\r\n")) << out;
    EXPECT_NE(std::string::npos,
              out.find("\r\nProbel SWP02 on COM 3: figures 1\r\nProbel SWP02 on COM 3: figures 2\r\n"))
        << out;
    // This protocol also answers CardDetailLine with two lines, so their absence shows that
    // protocols on sockets are skipped, not that there was nothing to print.
    EXPECT_EQ(std::string::npos, out.find("Zirodo-Zire on UDP Port 3000: figures")) << out;
}

TEST_F(Actions, TheTreeAsTheConsoleShowsIt)
{
    // Name and version given here come back in the title of the main menu. Whatever the set-up
    // sends is dropped on the next line, so the comparison starts with the first drawing.
    sc_menu_init(1, "HLX41M", "1.00 build 88");
    out.TakeSent();
    menu_loop(1);
    EXPECT_EQ("\r\n\r\n---- HLX41M 1.00 build 88 Main Menu ----\r\n\r\n"
              "NOTE: In all menus, changes made will only take\r\n\r"
              "effect if you select \"Save and Exit\"\r\n\r\n\r\n\r"
              "(01) Monitoring\r\n(02) Engineering\r\n(03) Logging - Engineering Only\r\n\r\n(X) Exit\r\n> ",
              out.TakeSent());
    // X at the main menu says how a session ends, then draws the menu again.
    out.Feed("X\r");
    // Two passes run before the output is taken, because the text must hold both the answer to X
    // and the menu drawn again.
    menu_loop(1);
    menu_loop(1);
    const std::string x = out.TakeSent();
    EXPECT_NE(std::string::npos, x.find("X draws it again. To end the session, close the\r\ntelnet connection")) << x;
    EXPECT_NE(std::string::npos, x.find("---- HLX41M 1.00 build 88 Main Menu ----")) << x;
    // From here the tree is checked directly, without the console. Items 0, 1 and 2 of the root
    // are Monitoring, Engineering and Logging, in the order the main menu numbers them.
    menu_entry_t* root = sc_menu_root();
    const char* const mon[] = {"Show route table", "Show system protocols", "Show managed devices"};
    const char* const eng[] = {"Reboot Card", "Reconfigure", "Show card details", "Enable card buzzer",
                               "Show CPU processes"};
    const char* const log[] = {"Disable all trace output", "Enable Trace Item", "Disable Trace Item"};
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(mon[i], root->items[0]->items[i]->text);
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(eng[i], root->items[1]->items[i]->text);
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(log[i], root->items[2]->items[i]->text);
    // A null entry follows the last item, so the main menu has exactly three.
    EXPECT_EQ(nullptr, root->items[3]);
    // Actions that need an answer carry their own question as prompt, while the three submenus
    // checked at the end have the plain "> ".
    EXPECT_STREQ("Enter level [1-16] > ", root->items[0]->items[0]->action.prompt);
    EXPECT_STREQ("Reboot Card? [y/n] > ", root->items[1]->items[0]->action.prompt);
    EXPECT_STREQ("Reconfigure Card? [y/n] > ", root->items[1]->items[1]->action.prompt);
    EXPECT_STREQ("Enter bit number 0 - 31 > ", root->items[2]->items[1]->action.prompt);
    EXPECT_STREQ("Enter bit number 0 - 31 > ", root->items[2]->items[2]->action.prompt);
    EXPECT_STREQ("> ", root->items[0]->action.prompt);
    EXPECT_STREQ("> ", root->items[1]->action.prompt);
    EXPECT_STREQ("> ", root->items[2]->action.prompt);
}

}  // namespace
