// The commands of the Zelnor advanced protocol over in-memory ports: text
// commands, reconfiguration requests, monitors, names and queues, and the
// protocol manager's pool of Zelnor objects.
#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/router.h"
#include "syscfg/syscfg_notify_mgr.h"
#include "tests/common/protocols/zelnor/zelnor_rig.h"

using namespace zelnor_test;

namespace {

struct SExchange {
    std::string line;
    std::string reply;  // "" = nothing at all
};

void RunExchanges(ZRig* r, int i, const std::vector<SExchange>& table)
{
    for (const SExchange& e : table) {
        SCOPED_TRACE(e.line);
        r->ports[i]->TakeSent();
        r->ports[i]->Feed(e.line);
        if (!e.reply.empty()) {
            EXPECT_TRUE(r->ports[i]->WaitSent(e.reply, kWaitMs));
        }
        EXPECT_EQ(e.reply, r->SettledSent(i));
        r->ports[i]->TakeSent();
    }
}

// Counts the configuration loads the notifier's thread runs.
class CCountingListener : public CSysCfgListener {
public:
    void ActivateNewConfiguration() override { ++loads; }
    std::atomic<int> loads{0};
};

CCountingListener* Listener()
{
    static CCountingListener* l = [] {
        CCountingListener* c = new CCountingListener;
        CSysCfgListener* list[] = {c};
        get_syscfg_notify_mgr()->Init(list, 1, false);
        return c;
    }();
    return l;
}

}  // namespace

// ---------------------------------------------------------------- text commands

TEST(ZelnorAdvanced, TextCommands)
{
    ZRig* r = new ZRig(1);
    r->devices.SetDeviceValid(0x1F);
    r->devices.SetDeviceStatus(0x1F, DEVICESTAT_ONLINE, nullptr);
    r->devices.SetDeviceValid(0x20);
    CPlatformServices::SetCardMaster(false);
    r->Build(RT_MODE_SC);
    RunExchanges(r, 0,
                 {
                     {".$SYSTEMVER\r", ".&SYSTEMVER,1,0,88\r"},
                     {".&SYSTEMTYPE\r", ".&SYSTEMTYPE,HLX41M\r"},
                     {".$SYSTEMVER,1\r", ".E\r"},
                     {".$INCONTROL\r", ".&INCONTROL,NO\r"},
                     {".&INCONTROL\r", ".&INCONTROL,NO\r"},
                     {".$INCONTROL,1\r", ".E\r"},
                     {".$IC\r", ".$IC0\r"},
                     {".$TC\r", ".A\r"},
                     {".$IC\r", ".$IC0\r"},  // TC changes nothing
                     {".$TAKECONTROL\r", ".A\r"},
                     {".$INCONTROL\r", ".&INCONTROL,YES\r"},
                     {".$IC\r", ".$IC1\r"},
                     {".$RC\r", ".A\r"},
                     {".$IC\r", ".$IC1\r"},
                     {".$RELEASECONTROL\r", ".A\r"},
                     {".$IC\r", ".$IC0\r"},
                     {".$DEVICESTATUS,1F\r", ".&DEVICESTATUS,1f,ON\r"},
                     {".$DEVICESTATUS,1f\r", ".&DEVICESTATUS,1f,ON\r"},
                     {".&DEVICESTATUS,20\r", ".&DEVICESTATUS,20,OFF\r"},
                     {".$DEVICESTATUS,1FF\r", ".&DEVICESTATUS,1ff,OFF\r"},  // not a usable device
                     {".$DEVICESTATUS\r", ".E\r"},
                     {".$DEVICESTATUS,\r", ".E\r"},
                     {".$DEVICESTATUS,1G\r", ".E\r"},
                     {".$DEVICESTATUS,1F,2\r", ".E\r"},
                     {".$DEVICE,1F\r", ".E\r"},  // a leading part, but not the whole word
                     {".$DEVICECONFIGURE,20\r", ".A\r"},
                     {".$DEVICECONFIGURE,21\r", ".E\r"},  // not a configured device
                     {".$DEVICECONF,20\r", ".E\r"},
                     {".$DEVICECONFIGURE\r", ".E\r"},
                     {".$NOSUCHTHING\r", ".E\r"},
                     {".$incontrol\r", ".E\r"},
                     {".$\r", ".E\r"},
                 });
    EXPECT_TRUE(r->devices.GetDeviceReconfigureRequired(0x20));
    EXPECT_FALSE(r->devices.GetDeviceReconfigureRequired(0x20));
}

TEST(ZelnorAdvanced, ReconfigurationIsAcknowledgedThenRequested)
{
    CCountingListener* l = Listener();
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    RunExchanges(r, 0, {{".#12\r", ".A\r"}});
    EXPECT_TRUE(sc_test::Eventually([&] { return l->loads == 1; }, kWaitMs));
    RunExchanges(r, 0, {{".$RECONFIGURE\r", ".A\r"}, {".$RECONFIGURE,NOW\r", ".E\r"}, {".#13\r", ".E\r"}});
    EXPECT_TRUE(sc_test::Eventually([&] { return l->loads == 2; }, kWaitMs));
    EXPECT_FALSE(sc_test::Eventually([&] { return l->loads > 2; }, kQuietMs));
}

// The rebuild a request starts closes the asker's connection, so its ".A"
// must be on the wire before the request is made, also on a port whose
// protocol gathers a read's answers into one write.
TEST(ZelnorAdvanced, ReconfigurationIsAnsweredOnTheWireBeforeItIsRequested)
{
    // A TCP peer's port as the card's server port is to its protocol.
    class CPeerPort : public sc_test::MemoryPort {
    public:
        explicit CPeerPort(int id) : MemoryPort(PORT_TYPE_TCP_SERVER, id) {}
        bool SendsWithoutWaiting() override { return true; }
        eSendIfReady SendIfReady(unsigned char* data, int length) override
        {
            return Send(data, length) ? SENDIFREADY_SENT : SENDIFREADY_FAILED;
        }
    };
    Listener();
    ZRig* r = new ZRig(
        1, PORT_TYPE_TCP_SERVER, [](int i) -> sc_test::MemoryPort* { return new CPeerPort(i); }, true);
    r->Build(RT_MODE_SC);
    struct SSeen {
        sc_test::MemoryPort* port;
        std::mutex mutex;
        std::vector<std::string> atRequest;
    } seen;
    seen.port = r->ports[0];
    CSysCfgNotifyMgr::SetRequestHook(
        [](void* arg) {
            SSeen* s = static_cast<SSeen*>(arg);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->atRequest.push_back(s->port->Sent());
        },
        &seen);
    for (const char* request : {".#12\r", ".$RECONFIGURE\r"}) {
        SCOPED_TRACE(request);
        r->ports[0]->TakeSent();
        r->ports[0]->Feed(request);
        ASSERT_TRUE(r->ports[0]->WaitSent(".A\r", kWaitMs));
        ASSERT_TRUE(sc_test::Eventually(
            [&] {
                std::lock_guard<std::mutex> lock(seen.mutex);
                return !seen.atRequest.empty();
            },
            kWaitMs));
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(".A\r", seen.atRequest.back());
        seen.atRequest.clear();
    }
    CSysCfgNotifyMgr::SetRequestHook(nullptr, nullptr);
}

// ---------------------------------------------------------------- monitors

TEST(ZelnorAdvanced, MonitorRouting)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    // No local router: refused.
    RunExchanges(r, 0, {{".$MONSRC,1,2\r", ".E\r"}});

    CRouter* router = new CRouter;
    router->Init();
    router->SetInputMonitorDest(0, 40);
    router->SetOutputMonitorDest(1, 41);
    r->pm.SetLocalRouter(router);
    RunExchanges(r, 0,
                 {
                     {".$MONSRC,1,63\r", ".UV041,063\r"},  // source 62 to the monitor, on level 0
                     {".$MON,1,5\r", ".UV041,005\r"},      // a leading part of MONSRC
                     {".$MONDST,2,7\r", ".UV042,007\r"},
                     {".$MONSRC,1,64\r", ".E\r"},
                     {".$MONSRC,1,0\r", ".E\r"},
                     {".$MONSRC,0,5\r", ".E\r"},
                     {".$MONSRC,2,5\r", ".E\r"},  // no second input monitor
                     {".$MONSRC,9,5\r", ".E\r"},
                     {".$MONDST,1,5\r", ".E\r"},
                     {".$MONSRC,1\r", ".E\r"},
                     {".$MONSRC,1,5,6\r", ".E\r"},
                     {".$MONSRC,1,5x\r", ".E\r"},
                     {".$MONSRC,1x,5\r", ".E\r"},
                     {".$MONSRC,1,000005\r", ".E\r"},
                 });
    EXPECT_EQ(6, r->Routed(41, 0));
    EXPECT_EQ(SRCDEST_NONE, r->Routed(41, 1));
    // A monitor on a locked destination is refused.
    r->pm.SetLock(40, LOCK_ENABLED, nullptr);
    r->SettledSent(0);
    RunExchanges(r, 0, {{".$MONSRC,1,9\r", ".E\r"}});
}

// ---------------------------------------------------------------- names

TEST(ZelnorAdvanced, NamesWrittenAndReadBackTruncatedToTheTable)
{
    ZRig* r = new ZRig(2);
    r->Build(RT_MODE_SC, [](int i, CZelnorAdvancedProtocol* p) {
        if (i == 1)
            p->SetSrceDestOffsets(4, 8);
    });
    RunExchanges(r, 0,
                 {
                     // Empty names.
                     {".RS003\r", ".RAS003,No Name\r"},
                     {".RML\r", ".RAML,No Name\r"},  // L is level 12
                     // Written in full, echoed in full, stored as 10 characters.
                     {".WS003,CAMERA-ONE-WIDE\r", ".RAS003,CAMERA-ONE-WIDE\r.A\r"},
                     {".RS003\r", ".RAS003,CAMERA-ONE\r"},
                     {".WT003,Camera 1 long\r", ".RAT003,Camera 1 long\r.A\r"},
                     {".RT003\r", ".RAT003,Camera 1 l\r"},
                     {".RS003\r", ".RAS003,CAMERA-ONE\r"},  // the short table is its own
                     {".WD064,LAST\r", ".RAD064,LAST\r.A\r"},
                     {".RD064\r", ".RAD064,LAST\r"},
                     {".RE064\r", ".RAE064,No Name\r"},
                     {".WLB,AUDIO\r", ".RALB,AUDIO\r.A\r"},
                     {".RLBC\r", ".RALB,AUDIO\r"},  // the lowest level of the string
                     {".WMO,TOP\r", ".RAMO,TOP\r.A\r"},
                     {".RMO\r", ".RAMO,TOP\r"},
                     // 19 characters are kept by the decoder and echoed.
                     {".WE001,ABCDEFGHIJKLMNOPQRSTUVWXYZ\r", ".RAE001,ABCDEFGHIJKLMNOPQRS\r.A\r"},
                     {".RE001\r", ".RAE001,ABCDEFGHIJ\r"},
                     // Refused writes.
                     {".WD065,X\r", ".RAD065,Invalid\r"},
                     {".WS999,X\r", ".RAS999,Invalid\r"},
                     {".RD065\r", ".RAD065,No Name\r"},
                     {".WLP,X\r", ".E\r"},  // P sets no level
                     {".WX001,X\r", ".E\r"},
                     {".WS001\r", ".E\r"},
                 });
    // Through a port with offsets the same item reads the same name.
    CNameTable* shortNames = r->names.GetSystemShortNameTable();
    ASSERT_NE(nullptr, shortNames->GetName(NAME_SOURCE, 2));
    EXPECT_STREQ("CAMERA-ONE", shortNames->GetName(NAME_SOURCE, 2));
    RunExchanges(r, 1,
                 {
                     {".WS003,VIA-OFFSET\r", ".RAS003,VIA-OFFSET\r.A\r"},
                     {".RS003\r", ".RAS003,VIA-OFFSET\r"},
                 });
    EXPECT_STREQ("VIA-OFFSET", shortNames->GetName(NAME_SOURCE, 6));
    EXPECT_STREQ("CAMERA-ONE", shortNames->GetName(NAME_SOURCE, 2));
}

// ---------------------------------------------------------------- queues

TEST(ZelnorAdvanced, QueueCommands)
{
    ZRig* r = new ZRig(1);
    r->config.GetSalvo(1)->NumberOfXpts = 0;
    r->Build(RT_MODE_SC);
    CZelnorAdvancedProtocol* p = r->prots[0];
    RunExchanges(r, 0,
                 {
                     {".QC\r", ".QC0\r"},
                     {".QSV001,002\r", ".E\r"},  // no queue selected
                     {".QL\r", ".E\r"},
                     {".QC5\r", ".A\r"},
                     {".QC\r", ".QC5\r"},
                     {".QSV001,002\r", ".A\r"},
                     {".QSAB003,004\r", ".A\r"},
                     {".QL\r", ".QL5,2\r"},
                     {".QL5\r", ".QL5,2\r"},
                     {".QL0\r", ".QL5,2\r"},  // 0 means the selected queue
                     {".QL4\r", ".QL4,0\r"},
                 });
    // Fired: no reply of its own, only the updates of its takes.
    r->Feed(0, ".QF5\r");
    ASSERT_TRUE(r->ports[0]->WaitSent(".UAB003,004\r", kWaitMs));
    EXPECT_EQ(".UV001,002\r.UAB003,004\r", r->SettledSent(0));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->Routed(2, 1) == 3 && r->Routed(2, 2) == 3; }, kWaitMs));
    EXPECT_EQ(1, r->Routed(0, 0));
    const TSalvo* s = r->config.GetSalvo(4);
    ASSERT_EQ(2, s->NumberOfXpts);
    EXPECT_EQ(0, s->Xpts[0].Dest);
    EXPECT_EQ(1, s->Xpts[0].Source);
    EXPECT_EQ(0x0001, s->Xpts[0].Levels);
    EXPECT_EQ(0x0006, s->Xpts[1].Levels);
    r->SettledSent(0);
    r->ports[0]->TakeSent();
    RunExchanges(r, 0,
                 {
                     {".QR5\r", ".A\r"},
                     {".QL\r", ".QL5,0\r"},
                     {".QSV010,011\r", ".A\r"},
                     {".QD5\r", ".A\r"},
                     {".QL5\r", ".QL5,0\r"},
                     {".QF3\r", ""},  // an empty salvo routes nothing
                     {".QF251\r", ".E\r"},  // salvo 250 does not exist
                     {".QF0\r", ".E\r"},
                     {".QR0\r", ".E\r"},
                     {".QR251\r", ".E\r"},
                     {".QL251\r", ".E\r"},
                     {".QC251\r", ".A\r"},  // selecting is not checked
                     {".QSV001,001\r", ".E\r"},
                     {".QC0\r", ".A\r"},
                     {".QC\r", ".QC0\r"},
                     {".QX1\r", ".E\r"},
                 });
    EXPECT_EQ(-1, p->GetCurrentQueue());
    // A salvo holds at most its 64 crosspoints.
    RunExchanges(r, 0, {{".QC7\r", ".A\r"}});
    for (int k = 0; k < SC_MAX_SALVO_XPTS; ++k)
        EXPECT_TRUE(p->QueueCommandXPT(7, TZelnorRoute{static_cast<TSrcDest>(k % 64), 5, 1}));
    RunExchanges(r, 0, {{".QSV001,002\r", ".E\r"}, {".QL\r", ".QL7,64\r"}});
    // A salvo edited here fires from any port's ".F".
    RunExchanges(r, 0, {{".QR7\r", ".A\r"}, {".QSV020,030\r", ".A\r"}});
    r->Feed(0, ".F007\r");
    EXPECT_TRUE(r->ports[0]->WaitSent(".UV020,030\r", kWaitMs));
    EXPECT_EQ(29, r->Routed(19, 0));
    // Crosspoints the take path cannot carry out are skipped when fired.
    EXPECT_TRUE(p->QueueCommandReset(8));
    EXPECT_TRUE(p->QueueCommandXPT(8, TZelnorRoute{SRCDEST_NONE, 6, 1}));
    EXPECT_TRUE(p->QueueCommandXPT(8, TZelnorRoute{3, 64, 1}));
    EXPECT_TRUE(p->QueueCommandXPT(8, TZelnorRoute{3, 6, 0}));
    EXPECT_TRUE(p->QueueCommandXPT(8, TZelnorRoute{SRCDEST_IDLE, 6, 1}));
    EXPECT_TRUE(p->QueueCommandXPT(8, TZelnorRoute{4, 7, 1}));
    r->ports[0]->TakeSent();
    EXPECT_TRUE(p->QueueCommandAction(8));
    EXPECT_TRUE(r->ports[0]->WaitSent(".UV008,005\r", kWaitMs));
    EXPECT_EQ(".UV008,005\r", r->SettledSent(0));
    EXPECT_FALSE(p->QueueCommandAction(0));
    EXPECT_FALSE(p->QueueCommandAction(251));
    EXPECT_EQ(-1, p->QueueCommandList(-1));
}

// A salvo edited by queue commands on one thread while another thread fires
// and tests it: every crosspoint seen is one that was written whole.
TEST(ZelnorAdvanced, ASalvoEditedWhileFiredNeverShowsAHalfWrittenCrosspoint)
{
    ZRig* r = new ZRig(1);
    r->Build(RT_MODE_SC);
    CZelnorAdvancedProtocol* p = r->prots[0];
    const TSalvo* salvo = r->config.GetSalvo(0);
    // Two shapes of crosspoint; a mix of their fields is a torn one.
    const TZelnorRoute shapes[2] = {{1, 1, 0x0001}, {50, 50, 0x8000}};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread editor([&] {
        for (int round = 0; !stop; ++round, ++rounds) {
            p->QueueCommandReset(1);
            for (int k = 0; k < SC_MAX_SALVO_XPTS; ++k)
                p->QueueCommandXPT(1, shapes[(round + k) & 1]);
        }
    });
    int seen = 0;
    int torn = 0;
    TXpt copy[SC_MAX_SALVO_XPTS];
    ASSERT_TRUE(sc_test::Eventually([&] { return rounds > 0; }, kWaitMs));
    // Copy for a stretch of work while the editor keeps rewriting every slot.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
        const int n = CProtocol::CopySalvoXpts(salvo, copy);
        for (int k = 0; k < n; ++k) {
            const TXpt& x = copy[k];
            const bool whole = (x.Source == 1 && x.Dest == 1 && x.Levels == 0x0001) ||
                               (x.Source == 50 && x.Dest == 50 && x.Levels == 0x8000);
            torn += whole ? 0 : 1;
            ++seen;
        }
    }
    stop = true;
    editor.join();
    EXPECT_EQ(0, torn) << "of " << seen;
    EXPECT_GT(seen, 0);
    EXPECT_GT(rounds, 1);
    // And fired through the protocol while edited: only whole crosspoints
    // are routed.
    stop = false;
    std::thread editor2([&] {
        for (int round = 0; !stop; ++round) {
            p->QueueCommandReset(1);
            for (int k = 0; k < 8; ++k)
                p->QueueCommandXPT(1, shapes[(round + k) & 1]);
        }
    });
    for (int pass = 0; pass < 200; ++pass)
        p->ReceiveSalvoRequest(0);
    stop = true;
    editor2.join();
    for (TSrcDest d = 0; d < 64; ++d)
        for (int l = 0; l < 16; ++l) {
            const TSrcDest s = r->Routed(d, l);
            if (d == 1 && l == 0) {
                EXPECT_TRUE(s == 1 || s == SRCDEST_NONE) << s;
            } else if (d == 50 && l == 15) {
                EXPECT_TRUE(s == 50 || s == SRCDEST_NONE) << s;
            } else {
                EXPECT_EQ(SRCDEST_NONE, s) << "dest " << d << " level " << l;
            }
        }
}

// ---------------------------------------------------------------- pool

TEST(ZelnorAdvanced, TheProtocolPoolHoldsSevenZelnorObjects)
{
    sc_test::CardRoot root;
    CardRootSet(root.Path().c_str());
    char path[CARD_PATH_MAX];
    CardPath(CARD_NV_STORE, path, sizeof path);
    platform_sramOpen(path);
    CScConfig* config = new CScConfig;
    CDeviceManager* devices = new CDeviceManager;
    CProtocolManager* pm = new CProtocolManager(BuiltInProtocolTable());
    devices->Init();
    ASSERT_TRUE(pm->Init(config, devices, nullptr));
    // The other protocol kinds share the pool of 18.
    EXPECT_GE(pm->PoolCount(), 7);
    EXPECT_LE(pm->PoolCount(), 18);
    std::vector<CProtocol*> got;
    for (int i = 0; i < 7; ++i) {
        CProtocol* p = pm->AllocateProtocol(PROTOCOL_ZELNOR);
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ("ZELNOR", p->GetProtocolName());
        EXPECT_FALSE(p->CanOwnDevices());
        EXPECT_NE(nullptr, dynamic_cast<CZelnorAdvancedProtocol*>(p));
        for (CProtocol* q : got)
            EXPECT_NE(q, p);
        got.push_back(p);
    }
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_ZELNOR));
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_ZIRODOZIRE_CLIENT));
    // Started without a port, a Zelnor protocol idles until it is stopped.
    CZelnorAdvancedProtocol* z = static_cast<CZelnorAdvancedProtocol*>(got[0]);
    z->Init(nullptr, pm);
    pm->AddProtocol(z, nullptr);
    pm->Start();
    EXPECT_FALSE(z->SendXptTake(1, 1, 1));
    pm->Shutdown();
    for (size_t i = 1; i < got.size(); ++i)
        pm->ReleaseProtocol(got[i]);
    EXPECT_EQ(pm->PoolCount(), pm->FreeCount());
}
