// switchctl and its crosspoint store file across restarts, seen through its
// standard output and the store file under the card root.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/harness.h"

namespace {

// Checks what the program does with its store file at start-up: it resets a blank one, keeps a
// valid one and repeats a reset marked as unfinished. Each test runs the program briefly through
// StartAndStop, then compares the printed messages and the words read back from the file with what
// it expects. The helpers address the file by 16-bit word index, not by byte.
const char* const kStore = "var/lib/switchctl/nvram.bin";
const size_t kStoreBytes = 0x40000 * 2;

// Copies two bytes in the host's byte order. Word 34 is bytes 68 and 69; nothing here checks the
// length, so the file must reach that far.
uint16_t Word(const std::string& file, unsigned w)
{
    uint16_t v = 0;
    memcpy(&v, file.data() + 2 * w, 2);
    return v;
}

void SetWord(std::string* file, unsigned w, uint16_t v)
{
    memcpy(&(*file)[2 * w], &v, 2);
}

std::string ValidStore()
{
    std::string f(kStoreBytes, '\0');
    const char* h = "MX740T";
    for (unsigned i = 0; i < 6; ++i)
        SetWord(&f, i, static_cast<unsigned char>(h[i]));
    SetWord(&f, 9, 1);
    SetWord(&f, 32, 64);
    SetWord(&f, 33, 16);
    // 64 destinations times 16 levels give 1024 crosspoint words; 65535 stands for no route.
    for (unsigned w = 34; w < 34 + 1024; ++w)
        SetWord(&f, w, 65535);
    return f;
}

// Runs switchctl until the store has been dealt with; returns its output.
std::string StartAndStop(const sc_test::CardRoot& root)
{
    sc_test::Child sc;
    EXPECT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    // The output is copied right after this wait, so the store messages the tests look for must be
    // printed before this line.
    EXPECT_TRUE(sc.WaitFor("STARTUP: Port Manager Init", 10000)) << sc.Output();
    std::string out = sc.Output();
    sc.Stop();
    return out;
}

TEST(SwitchctlStore, FreshStoreIsResetOnceAndThenKept)
{
    sc_test::CardRoot root;
    std::string out = StartAndStop(root);
    EXPECT_NE(std::string::npos, out.find("SC NVRAM: NVRAM version 0 detected [Current=1]\n\r"));
    EXPECT_NE(std::string::npos, out.find("SC NVRAM: Invalid table detected, resetting\n\r"));
    EXPECT_NE(std::string::npos, out.find("SC NVRAM: Reset complete\n\r"));
    std::string file;
    ASSERT_TRUE(root.ReadFile(kStore, &file));
    ASSERT_EQ(kStoreBytes, file.size());
    // Destination 6 on level 4, counting from 1: 34 + 80 + 3 = word 117.
    EXPECT_EQ(65535, Word(file, 34 + 5 * 16 + 3));
    EXPECT_EQ(88, Word(file, 8));

    out = StartAndStop(root);
    EXPECT_NE(std::string::npos, out.find("SC NVRAM: NVRAM version 1 detected [Current=1]\n\r"));
    EXPECT_EQ(std::string::npos, out.find("Invalid table"));
    EXPECT_NE(std::string::npos, out.find("SC NVRAM: Written by version 1.0 build 88\n\r"));
}

TEST(SwitchctlStore, RoutesInAValidStoreSurviveAndAnInterruptedResetIsRepeated)
{
    struct Case {
        const char* name;
        uint16_t marker;
        uint16_t expected;
        const char* writtenBy;  // a reset stamps the running version first
    } cases[] = {{"valid store kept", 0, 7, "SC NVRAM: Written by version 0.0 build 0\n\r"},
                 {"interrupted reset repeated", 0x55, 65535, "SC NVRAM: Written by version 1.0 build 88\n\r"}};
    for (const Case& c : cases) {
        sc_test::CardRoot root;
        std::string f = ValidStore();
        // A nonzero word 10 marks a reset that did not finish: with 0x55 the 7 set below is wiped
        // to 65535, with 0 it stays.
        SetWord(&f, 10, c.marker);
        SetWord(&f, 34 + 5 * 16 + 0, 7);
        SetWord(&f, 6, 0);  // written by an older program
        root.WriteFile(kStore, f);
        const std::string out = StartAndStop(root);
        EXPECT_NE(std::string::npos, out.find(c.writtenBy)) << c.name;
        std::string file;
        ASSERT_TRUE(root.ReadFile(kStore, &file));
        EXPECT_EQ(c.expected, Word(file, 34 + 5 * 16)) << c.name;
        EXPECT_EQ(0, Word(file, 10)) << c.name;
        EXPECT_EQ(1, Word(file, 6)) << c.name;  // stamped with this program's version
    }
}

}  // namespace
