// Reboot: the real command only on the card itself with --allow-reboot,
// otherwise a restart in place. A fake "shutdown" first on PATH records any
// call, so no test can ever shut the machine down.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

struct RebootCase {
    const char* name;
    bool cardItself;   // card root "/"
    bool allowReboot;
    bool expectShutdownCommand;
};

class Reboot : public ::testing::TestWithParam<RebootCase> {};

TEST_P(Reboot, RunsTheCommandOnlyOnTheCardElseRestartsInPlace)
{
    const RebootCase& c = GetParam();
    sc_test::CardRoot root;
    root.WriteFile("fakebin/shutdown", "#!/bin/sh\necho \"$@\" > \"" + root.Path() + "/shutdown-called\"\n");
    ASSERT_EQ(0, chmod((root.Path() + "/fakebin/shutdown").c_str(), 0755));

    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("PATH", (root.Path() + "/fakebin:/usr/bin:/bin").c_str(), 1);
        CardRootSet(c.cardItself ? nullptr : root.Path().c_str());
        // The restarted image is this test binary, asked only to list its tests.
        static char self[] = "reboot_child";
        static char list[] = "--gtest_list_tests";
        static char* argv[] = {self, list, nullptr};
        CPlatformServices::SetProgramArgs(2, argv);
        CPlatformServices::SetAllowReboot(c.allowReboot);
        CPlatformServices::Reboot();
        _exit(42);  // the command ran and returned, as on the card
    }
    close(out[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));

    std::string called;
    if (c.expectShutdownCommand) {
        EXPECT_EQ(42, WEXITSTATUS(status));
        ASSERT_TRUE(root.ReadFile("shutdown-called", &called));
        EXPECT_EQ("-r now\n", called);
        EXPECT_EQ(std::string::npos, output.find("restarting in place"));
    } else {
        EXPECT_EQ(0, WEXITSTATUS(status)) << output;
        EXPECT_FALSE(root.Exists("shutdown-called"));
        EXPECT_NE(std::string::npos, output.find("Reboot: restarting in place")) << output;
        EXPECT_NE(std::string::npos, output.find("RunsTheCommandOnlyOnTheCardElseRestartsInPlace")) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reboot,
                         ::testing::Values(RebootCase{"dev_root_allowed", false, true, false},
                                           RebootCase{"card_not_allowed", true, false, false},
                                           RebootCase{"card_allowed", true, true, true}),
                         [](const ::testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

}  // namespace
