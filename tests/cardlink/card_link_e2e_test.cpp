// webpanel's Zelnor client against the real switchctl on the sample card:
// the table, names, locks and salvos read on connection, updates and lock
// reports followed, and the whole table read again after the card restarts.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/web/web_card.h"
#include "cardlink/card_link.h"

namespace {

using web_test::kWaitMs;
using cardlink::CardLink;
using cardlink::CardState;

std::unique_ptr<sc_test::TcpClient> Client(uint16_t port)
{
    std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
    EXPECT_TRUE(c->ConnectWithin("127.0.0.1", port, kWaitMs));
    EXPECT_TRUE(c->Send(".#01\r"));
    EXPECT_TRUE(c->WaitFor(".A\r", kWaitMs)) << c->Received();
    return c;
}

CardLink::Options Fast(uint16_t port = 3740)
{
    CardLink::Options o;
    o.port = port;
    o.backoffMaxMs = 200;
    return o;
}

bool Ready(CardLink& link, int connections = 1)
{
    return sc_test::Eventually(
        [&] { return link.Connections() >= connections && link.Snapshot().ready; }, kWaitMs);
}

TEST(CardLink, ReadsRoutesNamesLocksAndSalvosOnConnection)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    {
        auto a = Client(2500);
        ASSERT_TRUE(a->Send(".SV003,005\r.SA003,006\r.BL004\r"));
        ASSERT_TRUE(a->WaitFor(".BA004,255\r", kWaitMs)) << a->Received();
    }
    CardLink link(Fast());
    link.Start();
    ASSERT_TRUE(Ready(link));
    const CardState s = link.Snapshot();
    EXPECT_TRUE(s.reachable);
    EXPECT_EQ(5, s.route[2][0]);  // V
    EXPECT_EQ(6, s.route[2][1]);  // A
    // A fresh table is idle everywhere. Beside routed levels the card does
    // not report idle ones; a destination idle on every level is answered
    // as source 1.
    EXPECT_EQ(cardlink::kUnknown, s.route[2][2]);
    for (int d = 0; d < cardlink::kDests; ++d) {
        for (int l = 0; l < cardlink::kLevels; ++l) {
            if (d != 2) {
                ASSERT_EQ(1, s.route[d][l]) << d << " " << l;
            }
        }
    }
    EXPECT_EQ(1, s.lock[3]);
    EXPECT_EQ(0, s.lock[2]);
    EXPECT_EQ("CAM1", s.sourceName[0]);
    EXPECT_EQ("BLACK", s.sourceName[63]);
    EXPECT_EQ("", s.sourceName[6]);  // the card's "No Name"
    EXPECT_EQ("PGM", s.destName[0]);
    EXPECT_EQ("VIDEO", s.levelName[0]);
    EXPECT_EQ("TC", s.levelName[3]);
    ASSERT_EQ(2u, s.salvos.size());
    EXPECT_EQ(1, s.salvos[0].number);
    EXPECT_EQ(2, s.salvos[0].count);
    EXPECT_EQ(2, s.salvos[1].number);
    link.Stop();
    EXPECT_TRUE(web_test::Clean(w.card.Output()));
}

TEST(CardLink, FollowsUpdatesLocksAndNamesAndCarriesTakes)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    CardLink link(Fast());
    std::mutex m;
    std::vector<cardlink::CardChange> seen;
    link.SetListener([&](const cardlink::CardChange& c) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(c);
    });
    link.Start();
    ASSERT_TRUE(Ready(link));
    auto a = Client(2500);
    auto watcher = Client(3737);

    // Another client's take and lock arrive as changes.
    ASSERT_TRUE(a->Send(".SVB010,020\r.BL011\r"));
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            const CardState s = link.Snapshot();
            return s.route[9][0] == 20 && s.route[9][2] == 20 && s.lock[10] == 1;
        },
        kWaitMs));
    {
        std::lock_guard<std::mutex> lock(m);
        bool route = false, locked = false;
        for (const auto& c : seen) {
            using cardlink::CardChange;
            route = route || (c.kind == CardChange::kRoute && c.dest == 10 && c.levels == 0x0005 && c.source == 20);
            locked = locked || (c.kind == CardChange::kLock && c.dest == 11 && c.locked);
        }
        EXPECT_TRUE(route);
        EXPECT_TRUE(locked);
    }

    // Our take is done when the card's update comes, and every client hears it.
    EXPECT_EQ(CardLink::kDone, link.Take(12, 7, 0x0003, 1000));
    EXPECT_EQ(7, link.Snapshot().route[11][1]);
    EXPECT_TRUE(watcher->WaitFor(".UVA012,007\r", kWaitMs)) << watcher->Received();
    // A locked destination is refused here, before the card.
    EXPECT_EQ(CardLink::kRefused, link.Take(11, 7, 0x0001, 1000));
    // The card unlocks: the report is followed and the take goes through.
    ASSERT_TRUE(a->Send(".BU011\r"));
    ASSERT_TRUE(sc_test::Eventually([&] { return link.Snapshot().lock[10] == 0; }, kWaitMs));
    EXPECT_EQ(CardLink::kDone, link.Take(11, 7, 0x0001, 1000));

    // Salvos and names: the card's acknowledge, NAK and echo.
    EXPECT_EQ(CardLink::kDone, link.FireSalvo(1, 1000));
    EXPECT_TRUE(watcher->WaitFor(".UVABC002,002\r", kWaitMs)) << watcher->Received();
    EXPECT_EQ(CardLink::kRefused, link.FireSalvo(9, 1000));  // holds no crosspoints
    EXPECT_EQ(CardLink::kDone, link.WriteName('S', 7, "CAM 7", 1000));
    EXPECT_EQ("CAM 7", link.Snapshot().sourceName[6]);
    ASSERT_TRUE(a->Send(".RS007\r"));
    EXPECT_TRUE(a->WaitFor(".RAS007,CAM 7\r", kWaitMs)) << a->Received();
    EXPECT_EQ(CardLink::kDone, link.WriteName('L', 5, "META", 1000));
    EXPECT_EQ("META", link.Snapshot().levelName[4]);
    link.Stop();
}

TEST(CardLink, TakeTheCardRefusesSilentlyHasNoAnswer)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    // 3738 numbers from 11 and carries destinations 1 to 32 (its 11 to 42):
    // its destination 5 is none of the card's.
    CardLink link(Fast(3738));
    link.Start();
    ASSERT_TRUE(Ready(link));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CardLink::kNoAnswer, link.Take(5, 12, 0x0001, 1000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(CardLink::kDone, link.Take(15, 12, 0x0001, 1000));  // the card's 5 from its 2
    link.Stop();
}

TEST(CardLink, CardRestartMakesItUnreachableThenReadsEverythingAgain)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    CardLink link(Fast());
    link.Start();
    ASSERT_TRUE(Ready(link));
    {
        auto a = Client(2500);
        ASSERT_TRUE(a->Send(".SV020,030\r"));
        ASSERT_TRUE(sc_test::Eventually([&] { return link.Snapshot().route[19][0] == 30; }, kWaitMs));
    }
    ASSERT_TRUE(w.card.Signal(SIGKILL));
    ASSERT_TRUE(w.card.WaitExit(kWaitMs));
    ASSERT_TRUE(sc_test::Eventually([&] { return !link.Snapshot().reachable; }, kWaitMs));
    EXPECT_FALSE(link.Snapshot().ready);
    EXPECT_EQ(CardLink::kNotReachable, link.Take(1, 2, 0x0001, 1000));

    // The card comes back with a renamed source: the link reads the names
    // and the table afresh, and the route survived in the card's store.
    std::string names;
    ASSERT_TRUE(w.root.ReadFile(w.LiveRel() + "sysnames.kesl", &names));
    const size_t at = names.find("sN = CAM1 ");
    ASSERT_NE(std::string::npos, at);
    names.replace(at, 10, "sN = STUDIO ");
    w.root.WriteFile(w.LiveRel() + "sysnames.kesl", names);
    ASSERT_TRUE(w.StartCard());
    ASSERT_TRUE(Ready(link, 2));
    const CardState s = link.Snapshot();
    EXPECT_EQ("STUDIO", s.sourceName[0]);
    EXPECT_EQ(30, s.route[19][0]);
    EXPECT_EQ(2u, s.salvos.size());
    link.Stop();
}

}  // namespace

namespace {

// A card that stops answering while its connection stays open (stopped, not
// gone) is given up after its keep-alive poll goes unanswered, and read
// afresh once it answers again.
TEST(CardLink, SilentCardIsGivenUpAndReadAgainWhenItAnswers)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    CardLink::Options o = Fast();
    o.keepAliveMs = 200;
    o.answerTimeoutMs = 600;
    CardLink link(o);
    link.Start();
    ASSERT_TRUE(Ready(link));
    ASSERT_TRUE(w.card.Signal(SIGSTOP));
    const bool gaveUp = sc_test::Eventually([&] { return !link.Snapshot().reachable; }, kWaitMs);
    ASSERT_TRUE(w.card.Signal(SIGCONT));
    ASSERT_TRUE(gaveUp);
    EXPECT_TRUE(Ready(link, 2));
    EXPECT_EQ("CAM1", link.Snapshot().sourceName[0]);
    link.Stop();
}

}  // namespace

namespace {

// What a program driving the card needs beyond takes: locks with the card's
// report, and every request answered once, also when it never reaches the
// card.
TEST(CardLink, LocksAnswerWithTheCardsReportAndEveryRequestEndsOnce)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    CardLink link(Fast());
    link.Start();
    ASSERT_TRUE(Ready(link));
    auto watcher = Client(3737);

    EXPECT_EQ(CardLink::kDone, link.Lock(8, true, 1000));
    EXPECT_EQ(1, link.Snapshot().lock[7]);
    EXPECT_TRUE(watcher->WaitFor(".BA008,255\r", kWaitMs)) << watcher->Received();
    EXPECT_EQ(CardLink::kDone, link.Lock(8, true, 1000));  // already so: the interrogate tells
    EXPECT_EQ(CardLink::kRefused, link.Take(8, 3, 0x0001, 1000));
    EXPECT_EQ(CardLink::kDone, link.Lock(8, false, 1000));
    EXPECT_EQ(0, link.Snapshot().lock[7]);
    EXPECT_EQ(CardLink::kDone, link.Take(8, 3, 0x0001, 1000));
    ASSERT_TRUE(watcher->WaitFor(".UV008,003\r", kWaitMs)) << watcher->Received();

    // Values out of range never reach the line.
    const size_t mark = watcher->Received().size();
    struct Bad {
        const char* what;
        std::function<CardLink::Result()> request;
    } bad[] = {
        {"take to destination 0", [&] { return link.Take(0, 1, 0x0001, 1000); }},
        {"take from source 65", [&] { return link.Take(1, 65, 0x0001, 1000); }},
        {"take on no level", [&] { return link.Take(1, 2, 0, 1000); }},
        {"lock of destination 65", [&] { return link.Lock(65, true, 1000); }},
        {"salvo 251", [&] { return link.FireSalvo(251, 1000); }},
        {"name with a CR", [&] { return link.WriteName('S', 1, "A\r.SV001,002", 1000); }},
        {"name of level 17", [&] { return link.WriteName('L', 17, "X", 1000); }},
        {"name of a display kind", [&] { return link.WriteName('T', 1, "X", 1000); }},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(CardLink::kBadRequest, b.request()) << b.what;
    EXPECT_TRUE(watcher->QuietFor(300)) << watcher->Received().substr(mark);

    // Asynchronous requests end on the link's thread: one with the card's
    // answer, the others when the card goes away under them.
    std::mutex m;
    std::vector<std::pair<std::string, CardLink::Result>> ended;
    auto note = [&](const char* what) {
        return [&, what](CardLink::Result r) {
            std::lock_guard<std::mutex> lock(m);
            ended.emplace_back(what, r);
        };
    };
    link.FireSalvo(1, 1000, note("salvo"));
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return ended.size() == 1;
        },
        kWaitMs));
    EXPECT_EQ(CardLink::kDone, ended[0].second);
    ASSERT_TRUE(w.card.Signal(SIGSTOP));
    // Stopped, not only signalled: a poll goes unanswered.
    ASSERT_TRUE(sc_test::Eventually([&] { return watcher->Send(".#01\r") && !watcher->WaitFor(".A\r", 200); },
                                    kWaitMs));
    link.Take(9, 4, 0x0001, 5000, note("take"));
    link.Lock(9, true, 5000, note("lock"));
    link.WriteName('D', 9, "NINE", 5000, note("name"));
    ASSERT_TRUE(w.card.Signal(SIGKILL));
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return ended.size() == 4;
        },
        kWaitMs));
    for (size_t i = 1; i < ended.size(); ++i)
        EXPECT_EQ(CardLink::kNotReachable, ended[i].second) << ended[i].first;
    EXPECT_EQ(CardLink::kNotReachable, link.Take(9, 4, 0x0001, 1000));
    link.Stop();
    // A link that does not run ends a request at once.
    EXPECT_EQ(CardLink::kNotReachable, link.FireSalvo(1, 1000));
}

// The card tells a rename only to the port that made it: the link reads the
// names again and reports the ones that changed, with the card's bytes as
// text.
TEST(CardLink, NamesMadeElsewhereAreReadAgainAndShownAsTheCardHoldsThem)
{
    web_test::WebCard w;
    ASSERT_TRUE(w.StartCard());
    auto a = Client(2500);
    ASSERT_TRUE(a->Send(".WS007,caf\xe9\r"));
    ASSERT_TRUE(a->WaitFor(".RAS007,caf\xe9\r", kWaitMs)) << a->Received();
    CardLink::Options o = Fast();
    o.nameRefreshMs = 300;
    CardLink link(o);
    std::mutex m;
    std::vector<cardlink::CardChange> names;
    link.SetListener([&](const cardlink::CardChange& c) {
        std::lock_guard<std::mutex> lock(m);
        if (c.kind == cardlink::CardChange::kName && link.Connections() > 0 && c.nameKind == 'D')
            names.push_back(c);
    });
    link.Start();
    ASSERT_TRUE(Ready(link));
    EXPECT_EQ("caf\xc3\xa9", link.Snapshot().sourceName[6]);  // Latin-1 on the card
    {
        std::lock_guard<std::mutex> lock(m);
        names.clear();
    }
    ASSERT_TRUE(a->Send(".WD002,\xc3\xa9t\xc3\xa9\r"));  // UTF-8 on the card
    ASSERT_TRUE(sc_test::Eventually([&] { return link.Snapshot().destName[1] == "\xc3\xa9t\xc3\xa9"; }, kWaitMs));
    // Names read again unchanged are not reported again.
    ASSERT_TRUE(a->Send(".#01\r"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sc_test::Eventually(
        [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(700); }, kWaitMs));
    link.Stop();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(2, names[0].dest);
}

}  // namespace
