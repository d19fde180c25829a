// emberd driven by a consumer from the npm registry (emberplus-connection,
// through tests/ember/node/consumer_test.js) against switchctl on the sample
// card: the whole tree, connects, a take on 2500, a locked destination, a
// rename, salvos, and a switchctl restart.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/ember/ember_card.h"

namespace {

const int kNodeMs = 60000;

TEST(EmberdConsumer, DrivesTheCardAndOutlivesASwitchctlRestart)
{
    ember_test::SEmberCard card;
    ASSERT_TRUE(card.StartCard()) << card.card.Output();
    ASSERT_TRUE(card.StartEmberd()) << card.emberd.Output();
    sc_test::Child node;
    sc_test::Child::Options o;
    o.pipeStdin = true;
    o.env = {"EMBER_NODE_MODULES=" SC_NODE_MODULES};
    ASSERT_TRUE(node.Start("/usr/bin/env", {"node", SC_SOURCE_DIR "/tests/ember/node/consumer_test.js", "restart"}, o));
    ASSERT_TRUE(node.WaitFor("STEP restart-card", kNodeMs)) << node.Output() << card.emberd.Output();
    ASSERT_TRUE(card.card.Signal(SIGKILL));
    ASSERT_TRUE(card.card.WaitExit(ember_test::kWaitMs));
    ASSERT_TRUE(node.WriteStdin("go\n"));
    ASSERT_TRUE(node.WaitFor("STEP unreachable-shown", kNodeMs)) << node.Output();
    ASSERT_TRUE(card.StartCard()) << card.card.Output();
    ASSERT_TRUE(node.WriteStdin("go\n"));
    EXPECT_TRUE(node.WaitFor("PASSED\n", kNodeMs)) << node.Output() << card.emberd.Output();
    EXPECT_TRUE(node.WaitExit(10000));
    EXPECT_TRUE(web_test::Clean(card.emberd.Output())) << card.emberd.Output();
}

}  // namespace
