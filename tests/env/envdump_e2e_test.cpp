// envdump as a program: built blocks on its standard input, its output and
// exit status checked whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/env/env_test_blocks.h"
#include "tests/support/harness.h"

namespace {

using namespace env_test;

constexpr int kTimeoutMs = 10000;

struct SResult {
    bool ran;
    int status;
    std::string out;
};

SResult RunEnvdump(const std::vector<std::string>& args, const std::string& input)
{
    // envdump stops reading at the first valid block; the rest of the input
    // then meets a closed pipe, which must not end the test.
    signal(SIGPIPE, SIG_IGN);
    SResult r{false, -1, {}};
    r.ran = sc_test::RunProgram(sc_test::BinPath("envdump"), args, input, kTimeoutMs, &r.out, &r.status);
    return r;
}

std::string Damaged(std::string block, size_t offset)
{
    block[offset] ^= 0x01;
    return block;
}

std::string WithEnvSize(std::string block, uint32_t size)
{
    SetField(&block, kEnvSize, size);
    return block;
}

TEST(EnvdumpProgram, TableOfInputs)
{
    const std::string good = BlockOf({"alpha=1", "beta=2", "bootcmd=run net; boot"});
    const std::string other = BlockOf({"alpha=9"});
    const std::string allLines = "alpha=1\nbeta=2\nbootcmd=run net; boot\n";
    struct SCase {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string want;
        int status;
    };
    const SCase cases[] = {
        {"no input", {}, "", "\n nn<0>", 1},
        {"no input, prefix length line", {"alpha="}, "", "\n nn<6>", 1},
        {"every entry without a prefix", {}, good, "\n nn<0>\n A" + allLines, 0},
        {"empty prefix is no prefix", {""}, good, "\n nn<0>\n A" + allLines, 0},
        {"only matching entries, prefix cut", {"alpha="}, good, "\n nn<6>\n A1\n", 0},
        {"prefix matching nothing still lists", {"gamma="}, good, "\n nn<6>\n A", 0},
        {"entry equal to the prefix", {"beta=2"}, good, "\n nn<6>\n A\n", 0},
        {"entry equal to the prefix among others", {"alpha="}, BlockOf({"alpha=", "alpha=1"}),
         "\n nn<6>\n A\n1\n", 0},
        {"damaged block, then a valid one", {}, Damaged(good, kHdrSize + 3) + good,
         "\n nn<0>\n A\n env_check_fail\n A" + allLines, 0},
        {"damaged header, then a valid one", {"beta="}, Damaged(good, kTimeStamp) + good,
         "\n nn<5>\n A\n env_check_fail\n A2\n", 0},
        {"only the first valid block is listed", {"alpha="}, good + other, "\n nn<6>\n A1\n", 0},
        {"stops after the valid block", {}, good + std::string(kBlockSize - 1, 'x'),
         "\n nn<0>\n A" + allLines, 0},
        {"131071 bytes", {}, good.substr(0, kBlockSize - 1), "\n nn<0>", 1},
        {"131071 bytes with a prefix", {"alpha="}, good.substr(0, kBlockSize - 1), "\n nn<6>", 1},
        {"damaged block only", {}, Damaged(good, kEnvCrc), "\n nn<0>\n A\n env_check_fail", 1},
        {"damaged block and a short one", {}, Damaged(good, kEnvCrc) + good.substr(0, 4096),
         "\n nn<0>\n A\n env_check_fail", 1},
        {"data begins with NUL", {}, MakeBlock(MakeData({})), "\n nn<0>\n A", 0},
        {"data begins with NUL, nothing covered", {"a"}, MakeBlock(MakeData({}), 0), "\n nn<1>\n A", 0},
        {"env_size 131048 is the limit", {}, MakeBlock(MakeData({"k=v"}), kDataSize), "\n nn<0>\n Ak=v\n", 0},
        {"env_size 131049", {}, WithEnvSize(good, kDataSize + 1), "\n nn<0>\n A\n env_check_fail", 1},
        {"env_size 0xFFFFFFFF", {}, WithEnvSize(good, 0xFFFFFFFFu), "\n nn<0>\n A\n env_check_fail", 1},
        {"env_size too big, then a valid block", {"beta="}, WithEnvSize(good, kDataSize + 1) + good,
         "\n nn<5>\n A\n env_check_fail\n A2\n", 0},
        {"three damaged blocks, then a valid one", {"bootcmd="},
         Damaged(good, 0) + Damaged(good, kHdrCrc) + Damaged(good, kBlockSize - 1) + good,
         "\n nn<8>\n A\n env_check_fail\n A\n env_check_fail\n A\n env_check_fail\n Arun net; boot\n", 0},
    };
    for (const auto& c : cases) {
        const SResult r = RunEnvdump(c.args, c.input);
        ASSERT_TRUE(r.ran) << c.name;
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ(c.want, r.out) << c.name;
    }
}

// The first argument is the prefix; the program prints no usage text.
TEST(EnvdumpProgram, PrefixIsTheFirstArgument)
{
    const std::string good = BlockOf({"alpha=1", "beta=2"});
    const SResult r = RunEnvdump({"beta=", "alpha="}, good);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("\n nn<5>\n A2\n", r.out);
}

// The same input written in 4 KiB pieces, one write each, gives the same
// output and status as written at once.
TEST(EnvdumpProgram, PipeInFourKiBPiecesMatchesWholeInput)
{
    const std::string good = BlockOf({"alpha=1", "beta=2"});
    const std::string input = Damaged(good, kHdrSize) + good;
    const std::string want = "\n nn<6>\n A\n env_check_fail\n A1\n";

    const SResult whole = RunEnvdump({"alpha="}, input);
    ASSERT_TRUE(whole.ran);
    EXPECT_EQ(0, whole.status);
    EXPECT_EQ(want, whole.out);

    sc_test::Child child;
    sc_test::Child::Options opts;
    opts.pipeStdin = true;
    ASSERT_TRUE(child.Start(sc_test::BinPath("envdump"), {"alpha="}, opts));
    // It prints the prefix line before its first read, so it is reading.
    ASSERT_TRUE(child.WaitFor("\n nn<6>", kTimeoutMs)) << child.Output();
    for (size_t off = 0; off < input.size(); off += 4096) {
        ASSERT_TRUE(child.WriteStdin(input.substr(off, 4096))) << "piece at " << off;
        if (off == kBlockSize - 4096) {
            // The first block is complete: its verdict comes before the next piece.
            ASSERT_TRUE(child.WaitFor("\n A\n env_check_fail", kTimeoutMs)) << child.Output();
        }
    }
    child.CloseStdin();
    int status = 0;
    ASSERT_TRUE(child.WaitExit(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(whole.status, WEXITSTATUS(status));
    EXPECT_EQ(whole.out, child.Output());
}

// A block short by its last piece, then the end: the same as 131071 bytes.
TEST(EnvdumpProgram, PipeEndingMidBlockFails)
{
    const std::string good = BlockOf({"alpha=1"});
    sc_test::Child child;
    sc_test::Child::Options opts;
    opts.pipeStdin = true;
    ASSERT_TRUE(child.Start(sc_test::BinPath("envdump"), {}, opts));
    ASSERT_TRUE(child.WaitFor("\n nn<0>", kTimeoutMs)) << child.Output();
    for (size_t off = 0; off + 4096 < good.size(); off += 4096)
        ASSERT_TRUE(child.WriteStdin(good.substr(off, 4096)));
    // Short of a full block it waits for more rather than judging it.
    EXPECT_TRUE(child.QuietFor("\n A", 300));
    EXPECT_TRUE(child.Running());
    child.CloseStdin();
    int status = 0;
    ASSERT_TRUE(child.WaitExit(kTimeoutMs, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("\n nn<0>", child.Output());
}

// Standard input a terminal: the hint on standard error, the output as from
// an empty pipe. (From a pipe nothing is added: the cases above compare the
// whole output.)
TEST(EnvdumpProgram, OnATerminalItSaysWhereItReads)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string slaveName = ptsname(master);
    int out[2], err[2];
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(err));
    // Through the shell, so that a cross build's emulator goes in front.
    const std::string command = "exec " + sc_test::ExecWrapper() + " '" + sc_test::BinPath("envdump") + "'";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0 || dup2(slave, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // What it says on standard error comes before it reads.
    std::string said;
    char buf[256];
    pollfd p = {err[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&p, 1, kTimeoutMs) == 1) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0)
            break;
        said.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ("reading the environment block from standard input\n", said);
    // The terminal's end of input: Ctrl-D at the start of a line.
    ASSERT_EQ(1, write(master, "\x04", 1));
    std::string printed;
    p.fd = out[0];
    while (poll(&p, 1, kTimeoutMs) == 1) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        printed.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ("\n nn<0>", printed);
    close(out[0]);
    close(err[0]);
    close(master);
}

}  // namespace
