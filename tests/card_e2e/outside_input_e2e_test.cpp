// switchctl against input a hostile or careless outsider gives it: files in
// its live folder and bytes on its TCP ports. Each case starts its own card.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/deep_nesting.h"
#include "tests/support/harness.h"

namespace {

const int kWaitMs = 10000;  // bound for what must happen
const int kQuietMs = 500;   // window for what must not

// A card at Vebus address 0 (no frame_config.txt) with the system file given.
class OutsideCard {
public:
    explicit OutsideCard(const std::string& system)
    {
        if (!system.empty())
            root.WriteFile(LiveRel() + "system00.kesl", system);
    }
    ~OutsideCard()
    {
        const std::string out = ctl.Output();
        for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
            EXPECT_EQ(std::string::npos, out.find(fault)) << out.substr(0, 4000);
    }
    std::string LiveRel() const { return root.LiveDir().substr(root.Path().size() + 1); }
    ::testing::AssertionResult Start()
    {
        if (!ctl.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}))
            return ::testing::AssertionFailure() << "switchctl did not start";
        if (!ctl.WaitFor("Protocol Manager - Start requested", kWaitMs))
            return ::testing::AssertionFailure() << ctl.Output().substr(ctl.Output().size() > 3000 ? ctl.Output().size() - 3000 : 0);
        return ::testing::AssertionSuccess();
    }
    sc_test::CardRoot root;
    sc_test::Child ctl;
};

// A client on a Zelnor port, served once a poll is answered.
std::unique_ptr<sc_test::TcpClient> Served(uint16_t port)
{
    std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
    EXPECT_TRUE(c->ConnectWithin("127.0.0.1", port, kWaitMs)) << port;
    EXPECT_TRUE(c->Send(".#01\r"));
    EXPECT_TRUE(c->WaitFor(".A\r", kWaitMs)) << port << ": " << c->Received();
    return c;
}

TEST(OutsideInput, DeepSystemFileIsRefusedAndTheCardRunsOnDefaults)
{
    // 1.6 MB of nested objects: the parser's recursion overflowed the stack.
    OutsideCard card(sc_test::DeepNesting(200000, "object ConfigSettings() { configName = \"Deep\" }\n"));
    ASSERT_TRUE(card.Start());
    EXPECT_NE(std::string::npos, card.ctl.Output().find("Line 2: Nesting too deep (256)"));
    auto c = Served(2500);
    EXPECT_TRUE(c->Send(".IV001\r"));
    EXPECT_TRUE(c->WaitFor(".AV001,", kWaitMs)) << c->Received();
    EXPECT_TRUE(card.ctl.Running());
}

}  // namespace
