// The tools and stand-ins say how to use them: --help prints the usage line
// and ends with 0, a wrong command line prints it and ends as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

TEST(ToolUsage, HelpAndWrongCommandLines)
{
    const struct {
        const char* program;
        std::vector<std::string> wrong;
        int status;  // after the wrong command line
    } cases[] = {
        {"keslcheck", {}, 2},
        {"keslcheck", {"--address", "64", "live"}, 2},
        {"cfgpack", {"squeeze"}, 2},
        {"routersim", {"--ports", "4"}, 2},
        {"zzsim", {"--panels", "4"}, 2},  // no --port
        {"zzsim", {"--port", "4040", "--card", "card"}, 2},
        {"snmpsub", {"--tabel", "t"}, 1},
        {"vebussim", {"--root", "/tmp"}, 2},  // no role
        {"vebussim", {"--root", "/tmp", "panel", "40:26"}, 2},
        {"fpgasim", {"--root", "/tmp", "--fast"}, 2},
    };
    for (const auto& c : cases) {
        const std::string usage = std::string("usage: ") + c.program + " ";
        std::string out;
        int code = -1;
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath(c.program), {"--help"}, "", 10000, &out, &code));
        EXPECT_EQ(0, code) << out;
        EXPECT_EQ(0u, out.find(usage)) << out;
        EXPECT_EQ(out.size() - 1, out.find('\n')) << "one line: " << out;
        ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath(c.program), c.wrong, "", 10000, &out, &code));
        EXPECT_EQ(c.status, code) << out;
        EXPECT_NE(std::string::npos, out.find(usage)) << out;
    }
}

}  // namespace
