// emberd's consumer server in the process, on loopback sockets, with the
// provider on a fake card and the test as the card link's thread: how many
// writes a consumer's updates take, and output held for the end of a card
// read written before it once it is large.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ember/provider.h"
#include "ember/server.h"
#include "tests/ember/consumer.h"
#include "tests/ember/fake_card.h"
#include "tests/ember/segments.h"

namespace {

using ember::SCardEvent;
using ember_test::CConsumer;
using ember_test::RouteEvent;

std::string Connection(unsigned level, unsigned dest, int source)
{
    return "connection 1.2." + std::to_string(level + 1) + " target=" + std::to_string(dest - 1) + " sources=[" +
           std::to_string(source - 1) + "] operation=0 disposition=1";
}

class EmberServer : public ::testing::Test {
protected:
    ember_test::SFakeCard Card;
    ember::CEmberServer Server;
    std::unique_ptr<ember::CEmberProvider> Provider =
        std::make_unique<ember::CEmberProvider>(&Card, &Server, "Test card", "system controller", "1.0");
    std::thread Loop;

    void SetUp() override
    {
        char why[160];
        ASSERT_TRUE(Server.Open(Provider.get(), "127.0.0.1", 0, why, sizeof why)) << why;
        Loop = std::thread([this] { Server.Run(); });
    }
    void TearDown() override
    {
        Server.Stop();
        Loop.join();
        EXPECT_EQ(Server.Counts().Dropped, 0u);
    }

    // Connected, with the first `levels` matrices listed.
    void Subscribe(CConsumer& c, unsigned levels)
    {
        ASSERT_TRUE(c.Connect(Server.Port()));
        for (uint32_t m = 1; m <= levels; ++m) {
            ASSERT_TRUE(c.Send(ember_test::GetDirectory({1, 2, m}, ember::kGlowMatrix)));
            ASSERT_TRUE(c.WaitFor("connection 1.2." + std::to_string(m) + " target=63 "));
        }
    }
};

TEST_F(EmberServer, EveryConsumerGetsWhatOneEventOrOneCardReadMadeInOneWrite)
{
    const struct {
        const char* Name;
        bool CardRead;
        std::vector<SCardEvent> Events;
        std::vector<std::string> Lines;  // in this order
    } cases[] = {
        {"a take on three levels",
         false,
         {RouteEvent(5, 0x0007, 7)},
         {Connection(0, 5, 7), Connection(1, 5, 7), Connection(2, 5, 7)}},
        {"three takes the card reported in one read",
         true,
         {RouteEvent(5, 0x0001, 8), RouteEvent(6, 0x0002, 9), RouteEvent(5, 0x0004, 10)},
         {Connection(0, 5, 8), Connection(1, 6, 9), Connection(2, 5, 10)}},
    };
    CConsumer consumers[2];
    for (CConsumer& c : consumers)
        Subscribe(c, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        unsigned before[2];
        for (int i = 0; i < 2; ++i)
            before[i] = ember_test::DataSegmentsIn(consumers[i].Fd());
        if (c.CardRead)
            Server.BeginCardRead();
        for (const SCardEvent& e : c.Events)
            Server.OnCardEvent(e);
        if (c.CardRead)
            Server.EndCardRead();
        for (int i = 0; i < 2; ++i) {
            for (const std::string& line : c.Lines)
                EXPECT_TRUE(consumers[i].WaitFor(line)) << line;
            EXPECT_EQ(ember_test::DataSegmentsIn(consumers[i].Fd()) - before[i], 1u);
        }
    }
}

TEST_F(EmberServer, OutputHeldForTheEndOfACardReadIsWrittenOnceItIsLarge)
{
    CConsumer c;
    Subscribe(c, 1);
    Server.BeginCardRead();
    // some 60 bytes each: well past what is held before a write
    for (unsigned i = 0; i < 2 * ember::CEmberServer::kCoalesceBytes / 60; ++i)
        Server.OnCardEvent(RouteEvent(1 + i % 63, 0x0001, 2 + static_cast<int>(i % 2)));
    EXPECT_TRUE(c.WaitFor(Connection(0, 1, 2)));
    Server.OnCardEvent(RouteEvent(64, 0x0001, 64));
    Server.EndCardRead();
    EXPECT_TRUE(c.WaitFor(Connection(0, 64, 64)));
}

}  // namespace
