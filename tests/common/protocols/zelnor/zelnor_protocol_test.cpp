// The Zelnor protocol over in-memory ports: the test is the peer of each
// port, sends lines and reads the answers and the updates that follow.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/routing/router.h"
#include "tests/common/protocols/zelnor/zelnor_rig.h"

using namespace zelnor_test;

namespace {

struct SExchange {
    const char* line;
    const char* reply;  // "" = nothing at all
};

// Runs exchanges on port i in order; each must be answered exactly so.
void RunExchanges(ZRig* r, int i, const std::vector<SExchange>& table)
{
    for (const SExchange& e : table) {
        SCOPED_TRACE(e.line);
        r->ports[i]->TakeSent();
        r->ports[i]->Feed(e.line);
        if (e.reply[0] != 0) {
            EXPECT_TRUE(r->ports[i]->WaitSent(e.reply, kWaitMs));
        }
        EXPECT_EQ(e.reply, r->SettledSent(i));
        r->ports[i]->TakeSent();
    }
}

}  // namespace

// ---------------------------------------------------------------- link

TEST(ZelnorProtocol, PollAcknowledgeAndRejectedLines)
{
    ZRig* r = new ZRig(1);
    r->devices.SetDeviceValid(0x1F);
    r->devices.SetDeviceStatus(0x1F, DEVICESTAT_ONLINE, nullptr);
    r->Build(RT_MODE_SC);
    RunExchanges(r, 0,
                 {
                     {".#01\r", ".A\r"},
                     {".#02\r", ".E\r"},
                     {"\r", ".E\r"},                      // a line of only CR
                     {".#0X\b1\r", ".A\r"},               // backspace removes the X
                     {"\b\b\b.#01\r", ".A\r"},            // backspace on an empty line
                     {".#45,1F\r", ".A1f,01\r"},          // device on line
                     {".#45,20\r", ".A20,02\r"},          // device off line
                     {".E\r", ""},                        // the peer's NAK
                     {".A\r", ""},                        // the peer's ACK
                     {".SV65537,001\r", ".E\r"},          // does not fit 16 bits
                     {".BL000\r", ".E\r"},                // lock number 0
                     {".BL5,6\r", ".E\r"},
                     {".mV1,2\r", ".E\r"},                // not handled here
                     {".LV001,-\r", ".E\r"},
                     {".ATRM7\r", ".E\r"},
                     {".X\r", ".E\r"},
                 });
    // Nothing above routed destination 1.
    EXPECT_EQ(SRCDEST_NONE, r->Routed(0, 0));
}

TEST(ZelnorProtocol, LinesLongerThanTheBufferAreCutAndTheNextLineIsClean)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    // 300 characters without a CR: only the first 256 are kept; the text
    // command is then too long and rejected.
    RunExchanges(r, 0,
                 {
                     {(std::string(".$") + std::string(300, 'Q') + "\r").c_str(), ".E\r"},
                     {".#01\r", ".A\r"},
                     {(std::string(1000, '\b') + ".#01\r").c_str(), ".A\r"},
                 });
    // A line straight through the line handler with any length stays inside
    // what it is given.
    unsigned char buf[4] = {'.', '#', '0', '1'};
    r->prots[0]->ProcessMessage(buf, 4);
    EXPECT_TRUE(r->ports[0]->WaitSent(".A\r", kWaitMs));
    r->prots[0]->ProcessMessage(nullptr, 10);
    EXPECT_TRUE(r->ports[0]->WaitSent(".A\r.E\r", kWaitMs));
}

TEST(ZelnorProtocol, AnOverlongTakeIsRefusedWhole)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    std::string line = ".SV002,003" + std::string(400, ',') + "\r";
    EXPECT_EQ(".E\r", r->Ask(0, line, ".E\r"));
    EXPECT_EQ(65535, r->Routed(1, 0));
    // 256 characters with the CR still make a line.
    line = ".SV002,003" + std::string(245, ' ') + "\r";
    EXPECT_EQ(".UV002,003\r", r->Ask(0, line, ".UV002,003\r"));
    // "Show card details" counts the lines and what was refused.
    EXPECT_EQ(".E\r", r->Ask(0, ".XYZ\r", ".E\r"));
    char text[160];
    ASSERT_TRUE(r->prots[0]->CardDetailLine(0, text, sizeof text));
    EXPECT_STREQ("lines 3, answered .E 2 (1 not understood, 1 over 256 characters)", text);
}

TEST(ZelnorProtocol, PeriodicPollReportsTheAttachedDevice)
{
    ZRig* r = new ZRig(1);
    r->devices.SetDeviceValid(7);
    r->Build(RT_MODE_SC, [](int, CZelnorAdvancedProtocol* p) {
        p->SetPeriodicPoll(true, 100);
        p->AttachDevice(7);
    });
    sc_test::MemoryPort* port = r->ports[0];
    ASSERT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    // Answered polls: on line.
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            if (port->TakeSent().find(".#01\r") != std::string::npos)
                port->Feed(".A\r");
            return r->devices.GetDeviceStatus(7) == DEVICESTAT_ONLINE;
        },
        kWaitMs));
    // Silent peer: off line after the next period.
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(7) == DEVICESTAT_OFFLINE; }, kWaitMs));
    EXPECT_TRUE(port->WaitSent(".#01\r", kWaitMs));
}

// A serial controlling port: a silent peer's destinations are cleared once
// (unlocked; the route table keeps routes, as "no source" is not a source it
// stores), and when it answers again one interrogate per valid destination
// and level follows.
TEST(ZelnorProtocol, SerialPeerLostClearsTalliesOnceAndRefreshesWhenBack)
{
    ZRig* r = new ZRig(1, PORT_TYPE_SERIAL);
    r->devices.SetDeviceValid(9);
    sc_test::MemoryPort* port = r->ports[0];
    r->Build(RT_MODE_BRIDGE, [](int, CZelnorAdvancedProtocol* p) {
        p->SetControllingProtocol(true, 0x0003);
        p->SetValidRange(1, 2, 0x0003);
        p->SetRefreshOnNewConnection(true);
        p->SetUpdatesAsTakes(true);
        p->SetPeriodicPoll(true, 100);
        p->AttachDevice(9);
    });
    auto locked = [&](TSrcDest d) {
        TDestLock l = LOCK_DISABLED;
        return r->pm.GetLock(d, &l) && l == LOCK_ENABLED;
    };
    // The first refresh waits for an answered poll.
    ASSERT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    EXPECT_EQ(std::string::npos, port->Sent().find(".I"));
    port->TakeSent();
    r->pm.SetLock(0, LOCK_ENABLED, nullptr);
    r->pm.SetLock(1, LOCK_ENABLED, nullptr);
    port->Feed(".A\r");
    ASSERT_TRUE(port->WaitSent(".IA002\r", kWaitMs));
    std::string refresh = port->TakeSent();
    EXPECT_NE(std::string::npos, refresh.find(".IV001\r.IA001\r.IV002\r.IA002\r")) << refresh;
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(9) == DEVICESTAT_ONLINE; }, kWaitMs));

    // The router falls silent: off line, and its destinations unlocked.
    EXPECT_TRUE(sc_test::Eventually([&] { return !locked(0) && !locked(1); }, kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(9) == DEVICESTAT_OFFLINE; }, kWaitMs));
    // Cleared once only: a lock set while it stays silent stays.
    r->pm.SetLock(0, LOCK_ENABLED, nullptr);
    for (int polls = 0; polls < 2; ++polls) {
        port->TakeSent();
        ASSERT_TRUE(port->WaitSent(".#01\r", kWaitMs));
    }
    EXPECT_TRUE(locked(0));
    EXPECT_EQ(std::string::npos, port->Sent().find(".I"));

    // Back: the next period brings a full refresh.
    port->TakeSent();
    port->Feed(".A\r");
    ASSERT_TRUE(port->WaitSent(".IA002\r", kWaitMs));
    refresh = port->TakeSent();
    EXPECT_NE(std::string::npos, refresh.find(".IV001\r.IA001\r.IV002\r.IA002\r")) << refresh;
    // Its answers are taken as the router's routes.
    r->Feed(0, ".AV001,005\r");
    EXPECT_TRUE(sc_test::Eventually([&] { return r->Routed(0, 0) == 4; }, kWaitMs));
}

TEST(ZelnorProtocol, RefreshOnNewConnectionAndPeriodicRefresh)
{
    ZRig* r = new ZRig(2);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        p->SetValidRange(3, 4, 0x0005);
        if (i == 0)
            p->SetRefreshOnNewConnection(true);
        else
            p->SetPeriodicRefresh(true, 50);
    });
    r->ports[0]->Connect();
    ASSERT_TRUE(r->ports[0]->WaitSent(".IB004\r", kWaitMs));
    EXPECT_EQ(".IV003\r.IB003\r.IV004\r.IB004\r", r->ports[0]->TakeSent());
    // One destination per period, cycling through the valid range.
    ASSERT_TRUE(r->ports[1]->WaitSent(".IV003\r.IB003\r.IV004\r.IB004\r.IV003\r.IB003\r", kWaitMs))
        << r->ports[1]->Sent();
}

// ---------------------------------------------------------------- takes

TEST(ZelnorProtocol, TakesInControllerModeAreConfirmedByUpdates)
{
    ZRig* r = new ZRig(3);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetValidRange(0, 0, 0x0001);  // level V only
        if (i == 2) {
            p->SetSrceDestOffsets(0, 16);  // wire destination 2 is destination 18
            p->AllowIdleSource(true);
        }
    });
    // A take is answered by the update it produces, on every port that may
    // see the levels.
    r->Feed(0, ".SVA010,003\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".UVA010,003\r", kWaitMs));
    EXPECT_TRUE(r->ports[1]->WaitSent(".UV010,003\r", kWaitMs));
    EXPECT_EQ(2, r->Routed(9, 0));
    EXPECT_EQ(2, r->Routed(9, 1));
    // A port only touches its own levels.
    r->Feed(1, ".SVA011,004\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".UV011,004\r", kWaitMs));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(10, 1));
    // Offsets on input and output.
    r->Feed(2, ".SV002,001\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".UV018,001\r", kWaitMs));
    EXPECT_TRUE(r->ports[2]->WaitSent(".UV002,001\r", kWaitMs));
    EXPECT_EQ(0, r->Routed(17, 0));
    // The idle source: refused where not allowed, routed where it is, and
    // only reported to ports that allow it.
    for (sc_test::MemoryPort* p : r->ports)
        p->TakeSent();
    r->Feed(0, ".SVA010,000\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".E\r", kWaitMs));
    EXPECT_EQ(".E\r", r->SettledSent(0));
    r->ports[0]->TakeSent();
    EXPECT_EQ(2, r->Routed(9, 0));
    r->Feed(2, ".SVA003,000\r");  // destination 19
    ASSERT_TRUE(r->ports[2]->WaitSent(".UVA003,000\r", kWaitMs));
    EXPECT_EQ(SRCDEST_IDLE, r->Routed(18, 0));
    EXPECT_EQ(SRCDEST_IDLE, r->Routed(18, 1));
    EXPECT_TRUE(r->Quiet(0)) << r->ports[0]->Sent();
    // Refused takes get no reply: destination 65 and a locked destination.
    r->Feed(0, ".BL020\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".BA020,255\r", kWaitMs));
    r->ports[0]->TakeSent();
    r->Feed(0, ".SV065,001\r");
    r->Feed(0, ".SV020,001\r");
    EXPECT_TRUE(r->Quiet(0)) << r->ports[0]->Sent();
    EXPECT_EQ(SRCDEST_NONE, r->Routed(19, 0));
}

TEST(ZelnorProtocol, TakesInBridgeModeGoThroughTheControllingPort)
{
    ZRig* r = new ZRig(2);
    r->Build(RT_MODE_BRIDGE, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetControllingProtocol(true, 0x0007);
    });
    sc_test::MemoryPort* automation = r->ports[0];
    sc_test::MemoryPort* router = r->ports[1];
    // The take goes to the router; the table waits for its confirmation.
    r->Feed(0, ".SVA005,002\r");
    ASSERT_TRUE(router->WaitSent(".SVA005,002\r", kWaitMs));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(4, 0));
    EXPECT_TRUE(r->Quiet(0));
    router->TakeSent();
    // The router's update sets the route, reaches the automation system and
    // is not echoed to the router.
    r->Feed(1, ".UVA005,002\r");
    ASSERT_TRUE(automation->WaitSent(".UVA005,002\r", kWaitMs));
    EXPECT_EQ(1, r->Routed(4, 0));
    EXPECT_EQ(1, r->Routed(4, 1));
    EXPECT_TRUE(r->Quiet(1)) << router->Sent();
    // Asking again for what is routed is answered at once, and the router
    // hears nothing of it.
    automation->TakeSent();
    r->Feed(0, ".SVA005,002\r");
    ASSERT_TRUE(automation->WaitSent(".UVA005,002\r", kWaitMs));
    EXPECT_TRUE(r->Quiet(1)) << router->Sent();
    // A multiple take: ACK, then one take per route up to source 0.
    automation->TakeSent();
    r->Feed(0, ".MVA1+B3-5,10+12,A7,0\r");
    ASSERT_TRUE(automation->WaitSent(".A\r", kWaitMs));
    ASSERT_TRUE(router->WaitSent(".SVA001,010\r", kWaitMs));
    ASSERT_TRUE(router->WaitSent(".SB005,012\r", kWaitMs));
    EXPECT_NE(std::string::npos, router->Sent().find(".SB003,012\r.SB004,012\r.SB005,012\r"));
    EXPECT_EQ(".A\r", r->SettledSent(0));
    EXPECT_EQ(std::string::npos, r->SettledSent(1).find("007"));
}

TEST(ZelnorProtocol, MultipleTakesAndTheirRejections)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    r->Feed(0, ".MVA1+B3-5,10+12,A7,0\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".UB005,012\r", kWaitMs));
    EXPECT_EQ(".A\r", r->ports[0]->Sent().substr(0, 3));
    EXPECT_EQ(9, r->Routed(0, 0));
    EXPECT_EQ(9, r->Routed(0, 1));
    for (TSrcDest d = 2; d <= 4; ++d)
        EXPECT_EQ(11, r->Routed(d, 2));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(6, 1));
    RunExchanges(r, 0,
                 {
                     {".MV1,0\r", ".E\r"},    // the first route has source 0
                     {".M1,2\r", ".E\r"},     // the first item has no levels
                     {".MV1;2\r", ".E\r"},
                 });
}

// ---------------------------------------------------------------- interrogates

TEST(ZelnorProtocol, InterrogatesAreAnsweredPerSourceGroup)
{
    ZRig* r = new ZRig(1);
    // Routed before the protocols run, so no update is sent.
    r->pm.SetXPT(3, 4, 0x0001, nullptr);
    r->pm.SetXPT(3, 7, 0x0006, nullptr);
    r->pm.SetXPT(3, SRCDEST_IDLE, 0x0008, nullptr);
    r->pm.SetXPT(5, SRCDEST_IDLE, 0x0003, nullptr);
    r->Build(RT_MODE_SC, [](int, CZelnorAdvancedProtocol* p) { p->SetValidRange(1, 10, 0xFFFF); });
    RunExchanges(r, 0,
                 {
                     {".IVABC004\r", ".AV004,005\r.AAB004,008\r"},
                     {".IVA006\r", ".AVA006,1\r"},       // routed to the idle source
                     {".IV020\r", ".AV020,1\r"},         // outside the valid range
                     {".IV001+A4,B4\r", ".AA004,008\r.AB004,008\r"},
                     {".BI004\r", ".BA004,000\r"},
                     {".BI020\r", ".BA020,255\r"},       // lock interrogate that fails
                     {".BI4,6\r", ".BA004,000\r.BA006,000\r"},
                     {".I4\r", ".A004,1\r"},              // no levels: nothing to report
                 });
}

// ---------------------------------------------------------------- locks

TEST(ZelnorProtocol, LocksAreReportedToEveryPortAndFollowedByTheRouter)
{
    ZRig* r = new ZRig(3);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetValidRange(1, 5, 0xFFFF);
        if (i == 2)
            p->SetControllingProtocol(true, 0x0001);
    });
    r->Feed(0, ".BL010\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".BA010,255\r", kWaitMs));
    ASSERT_TRUE(r->ports[2]->WaitSent(".BL010\r", kWaitMs));  // the router is told to lock
    EXPECT_TRUE(r->Quiet(1)) << r->ports[1]->Sent();         // outside port 1's range
    TDestLock lock = LOCK_DISABLED;
    ASSERT_TRUE(r->pm.GetLock(9, &lock));
    EXPECT_EQ(LOCK_ENABLED, lock);
    // The router's confirmation changes nothing.
    r->ports[0]->TakeSent();
    r->Feed(2, ".BA010,255\r");
    EXPECT_TRUE(r->Quiet(0));
    // A lock take outside the port's range is refused.
    r->Feed(1, ".BL010\r");
    r->Feed(1, ".BU010\r");
    ASSERT_TRUE(r->pm.GetLock(9, &lock));
    EXPECT_EQ(LOCK_ENABLED, lock);
    r->Feed(0, ".BU010\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".BA010,000\r", kWaitMs));
    ASSERT_TRUE(r->pm.GetLock(9, &lock));
    EXPECT_EQ(LOCK_DISABLED, lock);
}

// ---------------------------------------------------------------- salvos

TEST(ZelnorProtocol, SalvosFiredAndForwarded)
{
    ZRig* r = new ZRig(2);
    TSalvo* s = r->config.GetSalvo(0);
    s->NumberOfXpts = 2;
    s->Xpts[0] = TXpt{1, 2, 0x0001};
    s->Xpts[1] = TXpt{3, 4, 0x0002};
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetControllingProtocol(true, 0x0001);
    });
    RunExchanges(r, 0,
                 {
                     {".F000\r", ".E\r"},
                     {".F002\r", ".E\r"},  // salvo 1 has no crosspoints
                     {".F251\r", ".E\r"},
                 });
    r->Feed(0, ".F001\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".UA005,004\r", kWaitMs));
    EXPECT_EQ(".A\r", r->ports[0]->Sent().substr(0, 3));
    EXPECT_EQ(1, r->Routed(2, 0));
    EXPECT_EQ(3, r->Routed(4, 1));
    r->Teardown();

    // Forwarded salvo requests go to the controlling port's peer.
    r->config.tolvServerTarget = true;
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetControllingProtocol(true, 0x0001);
    });
    r->Feed(0, ".F007\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".A\r", kWaitMs));
    EXPECT_TRUE(r->ports[1]->WaitSent(".F007\r", kWaitMs));
}

// ---------------------------------------------------------------- sends

TEST(ZelnorProtocol, SendOperationsRemapAndFilter)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC, [](int, CZelnorAdvancedProtocol* p) { p->SetSrceDestOffsets(10, 20); });
    CZelnorAdvancedProtocol* p = r->prots[0];
    sc_test::MemoryPort* port = r->ports[0];
    port->TakeSent();
    struct {
        bool sent;
        std::function<bool()> call;
        const char* text;
    } cases[] = {
        {true, [&] { return p->SendXptTake(15, 25, 0x0003); }, ".SVA006,006\r"},
        {true, [&] { return p->SendXptUpdate(15, 25, 0x0100); }, ".UH006,006\r"},
        {true, [&] { return p->SendXptAcknowledge(15, 25, 0x8000); }, ".AO006,006\r"},
        {false, [&] { return p->SendXptTake(5, 25, 0x0001); }, ""},            // source below the offset
        {false, [&] { return p->SendXptTake(15, 19, 0x0001); }, ""},           // destination below it
        {false, [&] { return p->SendXptTake(15, 25, 0); }, ""},                // no levels
        {false, [&] { return p->SendXptTake(SRCDEST_IDLE, 25, 1); }, ""},      // idle not allowed
        {true, [&] { return p->SendXptInterrogate(21, 0x0005); }, ".IVB002\r"},
        {false, [&] { return p->SendXptInterrogate(21, 0); }, ""},
        {true, [&] { return p->SendLockTake(21, LOCK_ENABLED); }, ".BL002\r"},
        {true, [&] { return p->SendLockTake(21, LOCK_DISABLED); }, ".BU002\r"},
        {true, [&] { return p->SendLockInterrogate(21); }, ".BI002\r"},
        {true, [&] { return p->SendLockUpdate(21, LOCK_ENABLED); }, ".BA002,255\r"},
        {true, [&] { return p->SendLockUpdate(21, LOCK_DISABLED); }, ".BA002,000\r"},
        {false, [&] { return p->SendLockUpdate(3, LOCK_DISABLED); }, ""},
        {true, [&] { return p->SendSalvoRequest(41); }, ".F042\r"},
        {true, [&] { return p->SendName(ZELNOR_GETSET_LEVEL, 2, "AUDIO"); }, ".RALB,AUDIO\r"},
        {true, [&] { return p->SendName(ZELNOR_GETSET_DESTDISP, 6, std::string(40, 'n').c_str()); },
         ".RAE007,nnnnnnnnnnnnnnnnnnn\r"},  // 19 characters and the terminator fill the field
        {false, [&] { return p->SendName(ZELNOR_GETSET_SRCE, 1, nullptr); }, ""},
        {true, [&] { return p->SendDeviceStatus(0x1F, true); }, ".&DEVICESTATUS,1f,ON\r"},
        {true, [&] { return p->SendDeviceStatus(3, false); }, ".&DEVICESTATUS,03,OFF\r"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.sent, c.call());
        EXPECT_EQ(c.text, port->TakeSent());
    }
    // The lock take waits for the peer's confirmation.
    EXPECT_TRUE(p->IsLockResponseToTake());
    // A disconnected port loses the write and says so.
    port->Disconnect();
    EXPECT_FALSE(p->SendXptTake(15, 25, 1));
}

TEST(ZelnorProtocol, DeviceStatusNotificationsOnlyWhereAsked)
{
    ZRig* r = new ZRig(2);
    r->devices.SetDeviceValid(0x1F);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 0)
            p->SendDeviceStatusNotifications(true);
    });
    r->pm.SetDeviceStatus(0x1F, 1, r->prots[1]);
    EXPECT_TRUE(r->ports[0]->WaitSent(".&DEVICESTATUS,1f,ON\r", kWaitMs));
    r->pm.SetDeviceStatus(0x1F, 0, r->prots[1]);
    EXPECT_TRUE(r->ports[0]->WaitSent(".&DEVICESTATUS,1f,OFF\r", kWaitMs));
    EXPECT_TRUE(r->Quiet(1)) << r->ports[1]->Sent();
}

// Updates and interrogate replies from the peer in controller mode: applied
// only where the port's options say the peer's word counts.
TEST(ZelnorProtocol, PeerUpdatesAndRepliesFollowThePortOptions)
{
    ZRig* r = new ZRig(3);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetUpdatesAsTakes(true);
        if (i == 2) {
            p->SetUpdatesAsTakes(true);
            p->SetPeriodicRefresh(true, 60000);  // interrogates its peer
        }
    });
    // Port 0: updates are not takes, route acknowledges are not asked for.
    r->Feed(0, ".UV001,002\r");
    r->Feed(0, ".AV001,002\r");
    EXPECT_EQ("", r->SettledSent(0));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(0, 0));
    // Port 1: an update is a take, a route acknowledge is still ignored.
    r->Feed(1, ".AV002,003\r");
    r->Feed(1, ".UV001,002\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".UV001,002\r", kWaitMs));
    EXPECT_EQ(1, r->Routed(0, 0));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(1, 0));
    // Port 2: its peer's route acknowledges answer its interrogates.
    r->Feed(2, ".AV002,003\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".UV002,003\r", kWaitMs));
    EXPECT_EQ(2, r->Routed(1, 0));
    // The idle source from a peer that may not send it.
    r->ports[2]->TakeSent();
    r->Feed(2, ".AV002,000\r");
    ASSERT_TRUE(r->ports[2]->WaitSent(".E\r", kWaitMs));
    EXPECT_EQ(2, r->Routed(1, 0));
    // A command text fed through the scheduler interface is handled as if
    // received.
    IScheduler* s = r->prots[0];
    unsigned char line[] = ".SV003,004\r";
    r->ports[0]->TakeSent();
    s->ProcessMessage(line, static_cast<int>(sizeof line - 1));
    EXPECT_TRUE(r->ports[0]->WaitSent(".UV003,004\r", kWaitMs));
}

// A port whose sends wait while its gate is shut, as sends wait for a peer
// that has stopped reading.
class GatedPort : public sc_test::MemoryPort {
public:
    using sc_test::MemoryPort::MemoryPort;
    bool SendOn(uint32_t connection, unsigned char* pData, int length) override
    {
        {
            std::unique_lock<std::mutex> lock(m_gateMutex);
            ++m_waiting;
            m_gateCond.notify_all();
            m_gateCond.wait(lock, [this] { return m_open; });
            --m_waiting;
        }
        return sc_test::MemoryPort::SendOn(connection, pData, length);
    }
    void SetOpen(bool open)
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_open = open;
        m_gateCond.notify_all();
    }
    bool WaitForSenders(int n, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_gateMutex);
        return m_gateCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_waiting >= n; });
    }

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gateCond;
    bool m_open = true;
    int m_waiting = 0;
};

// Answers to what the old peer asked and updates queued for it wait in
// sends when a new connection replaces it; the newcomer gets none of them,
// only what changes after it came.
TEST(ZelnorProtocol, NothingQueuedForAConnectionReachesTheNextOne)
{
    GatedPort* gated = nullptr;
    ZRig* r = new ZRig(
        2, PORT_TYPE_TCP_SERVER,
        [&](int i) -> sc_test::MemoryPort* {
            if (i == 0)
                return new sc_test::MemoryPort(PORT_TYPE_TCP_SERVER, 0);
            return gated = new GatedPort(PORT_TYPE_TCP_SERVER, 1);
        },
        true);
    r->Build(RT_MODE_SC);
    gated->SetOpen(false);
    // The protocol thread stops in its first answer, the update thread in
    // the first update; the rest of both wait behind them.
    gated->Feed(".IV001\r.IV002\r.IV003\r");
    for (const char* take : {".SV001,011\r", ".SV002,012\r", ".SV003,013\r"})
        r->Feed(0, take);
    ASSERT_TRUE(r->ports[0]->WaitSent(".UV003,013\r", kWaitMs)) << r->ports[0]->Sent();
    ASSERT_TRUE(gated->WaitForSenders(2, kWaitMs));

    gated->Connect();
    gated->SetOpen(true);
    r->Feed(0, ".SV004,014\r");
    ASSERT_TRUE(gated->WaitSent(".UV004,014\r", kWaitMs)) << gated->Sent();
    EXPECT_EQ(".UV004,014\r", r->SettledSent(1));
    // The newcomer's own questions are answered as the table stands.
    gated->TakeSent();
    RunExchanges(r, 1, {{".IV002\r", ".AV002,012\r"}});
    r->Teardown();
}
