// webpanel in Debian's headless chromium (driven by browser_test.js through
// puppeteer-core) against the real switchctl on the sample card; each test
// is a network namespace of its own. Screenshots land in the build's
// webpanel-screenshots/ folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/web/web_card.h"

namespace {

using web_test::WebCard;

const int kNodeMs = 90000;  // a scenario's own bound is 60 s

// Waits for the script's verdict and shows what everybody printed.
void ExpectPassed(WebCard& w)
{
    const bool done = w.node.WaitFor("PASSED\n", kNodeMs);
    EXPECT_TRUE(done) << "node:\n" << w.node.Output() << "\nwebpanel:\n" << w.web.Output();
    EXPECT_TRUE(w.node.WaitExit(10000));
    EXPECT_TRUE(web_test::Clean(w.web.Output())) << w.web.Output();
    EXPECT_TRUE(web_test::Clean(w.card.Output())) << w.card.Output();
}

TEST(WebpanelBrowser, GridTakesLocksRefusalsNamesSalvos)
{
    WebCard w;
    ASSERT_TRUE(w.accountOk);
    ASSERT_TRUE(w.StartCard()) << w.card.Output();
    ASSERT_TRUE(w.StartWeb()) << w.web.Output();
    ASSERT_TRUE(w.StartNode("browser_test.js", {"grid"}));
    ExpectPassed(w);
}

TEST(WebpanelBrowser, CardRestartShowsUnreachableThenTheSameTable)
{
    WebCard w;
    ASSERT_TRUE(w.accountOk);
    ASSERT_TRUE(w.StartCard()) << w.card.Output();
    ASSERT_TRUE(w.StartWeb()) << w.web.Output();
    ASSERT_TRUE(w.StartNode("browser_test.js", {"restart"}));
    ASSERT_TRUE(w.node.WaitFor("STEP restart-card", kNodeMs)) << w.node.Output();
    ASSERT_TRUE(w.card.Signal(SIGKILL));
    ASSERT_TRUE(w.card.WaitExit(web_test::kWaitMs));
    ASSERT_TRUE(w.node.WriteStdin("go\n"));
    ASSERT_TRUE(w.node.WaitFor("STEP unreachable-shown", kNodeMs)) << w.node.Output();
    ASSERT_TRUE(w.StartCard()) << w.card.Output();
    ASSERT_TRUE(w.node.WriteStdin("go\n"));
    ExpectPassed(w);
}

TEST(WebpanelBrowser, TakeTheCardIgnoresShowsNoAnswer)
{
    WebCard w;
    ASSERT_TRUE(w.accountOk);
    ASSERT_TRUE(w.StartCard()) << w.card.Output();
    ASSERT_TRUE(w.StartWeb("3738")) << w.web.Output();
    ASSERT_TRUE(w.StartNode("browser_test.js", {"noanswer"}));
    ExpectPassed(w);
}

// An update to the idle source (which the sample's ports never send) shows
// the destination as idle: webpanel on a card played by the script itself.
TEST(WebpanelBrowser, UpdateToTheIdleSourceShowsIdle)
{
    WebCard w;
    ASSERT_TRUE(w.accountOk);
    ASSERT_TRUE(w.StartNode("browser_test.js", {"idle"}, {"WEBPANEL_FAKE_CARD_PORT=4100"}));
    ASSERT_TRUE(w.StartWeb("4100")) << w.web.Output();
    ExpectPassed(w);
}

}  // namespace
