// main() of every test binary: a private network namespace first (before any
// thread exists, which a user namespace requires), then GoogleTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/support/harness.h"

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing) {
        std::string why;
        if (!sc_test::EnterPrivateNetwork(&why)) {
            fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
            return 2;
        }
    }
    // A child that stops reading its standard input must fail the write,
    // not kill the test.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // The threadsafe style runs the test binary again, which a host cannot do
    // with a binary of another architecture; under the emulator the child is
    // forked instead.
    ::testing::FLAGS_gtest_death_test_style = sc_test::ExecWrapper().empty() ? "threadsafe" : "fast";
    return RUN_ALL_TESTS();
}
