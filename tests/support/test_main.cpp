// main() of every test binary: a private network namespace first (before any
// thread exists, which a user namespace requires), then GoogleTest.
//
// A binary asked for more than one test runs each in a child process of its
// own, as CTest does: the controller's managers are process-wide and built
// once, end-to-end tests leave interfaces in their namespace, so only one
// test per process sees the card as the card sees itself. SC_ONE_PROCESS=1
// runs them all in this process instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

bool HasArg(int argc, char** argv, const char* prefix)
{
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// The full names of the tests this run would start (GoogleTest's own
// listing, with the same filter and flags), by running this binary again.
bool ListSelectedTests(int argc, char** argv, std::vector<std::string>* pNames)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args(argv, argv + argc);
        args.push_back(const_cast<char*>("--gtest_list_tests"));
        args.push_back(nullptr);
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // "Suite.\n  Test  # GetParam() = ...\n"
    std::string suite;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ' ')
            suite = line;
        else
            pNames->push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
    return true;
}

// Runs each named test in a child of its own; the exit status of the whole.
int RunEachInItsOwnProcess(int argc, char** argv, const std::vector<std::string>& names)
{
    std::vector<std::string> failed;
    for (const std::string& name : names) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            std::string filter = "--gtest_filter=" + name;
            std::vector<char*> args;
            args.push_back(argv[0]);
            for (int i = 1; i < argc; ++i)
                if (strncmp(argv[i], "--gtest_filter=", 15) != 0)
                    args.push_back(argv[i]);
            args.push_back(const_cast<char*>(filter.c_str()));
            args.push_back(nullptr);
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(name);
    }
    printf("\n%zu tests, each in a process of its own: %zu passed, %zu failed\n", names.size(),
           names.size() - failed.size(), failed.size());
    for (const std::string& name : failed)
        printf("  FAILED: %s\n", name.c_str());
    fflush(stdout);
    return failed.empty() ? 0 : 1;
}

// A filter naming exactly one test, as CTest passes it, needs no listing.
bool FilterNamesOneTest(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--gtest_filter=", 15) == 0)
            return strpbrk(argv[i] + 15, "*?:-") == nullptr && strchr(argv[i] + 15, '.') != nullptr;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    bool listing = HasArg(argc, argv, "--gtest_list_tests");
    bool internal = HasArg(argc, argv, "--gtest_internal_run_death_test");
    const char* oneProcess = getenv("SC_ONE_PROCESS");
    // Under an emulator this binary cannot run itself again without it.
    bool native = sc_test::ExecWrapper().empty();
    bool inOne = oneProcess != nullptr && strcmp(oneProcess, "1") == 0;
    if (!listing && !internal && native && !inOne && !FilterNamesOneTest(argc, argv)) {
        std::vector<std::string> names;
        if (ListSelectedTests(argc, argv, &names) && names.size() > 1)
            return RunEachInItsOwnProcess(argc, argv, names);
    }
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
