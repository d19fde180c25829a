#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

std::string Hash(const char* prefix, const char* password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(nullptr, crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt));
    crypt_data data{};
    const char* h = crypt_rn(password, salt, &data, sizeof data);
    return h != nullptr ? h : "";
}

// A card root with a small account database: shadowed yescrypt and SHA-512
// users, one with its hash in passwd itself, a locked one, one with an empty
// password field, and a name that appears twice (the second entry matches).
class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string yes = Hash("$y$", "secret1");
        const std::string sha = Hash("$6$", "secret2");
        const std::string inl = Hash("$6$", "inline3");
        const std::string dup = Hash("$6$", "second4");
        root.WriteFile("etc/passwd",
                       "root:x:0:0:root:/root:/bin/sh\n"
                       "engineer:x:1000:1000::/home/engineer:/bin/sh\n"
                       "operator:x:1001:1001::/home/operator:/bin/sh\n"
                       "inline:" + inl + ":1002:1002::/:/bin/sh\n"
                       "locked:x:1003:1003::/:/bin/sh\n"
                       "nopass::1004:1004::/:/bin/sh\n"
                       "twice:" + Hash("$6$", "first4") + ":1005:1005::/:/bin/sh\n"
                       "twice:" + dup + ":1006:1006::/:/bin/sh\n");
        root.WriteFile("etc/shadow",
                       "root:!:19000:0:99999:7:::\n"
                       "engineer:" + yes + ":19000:0:99999:7:::\n"
                       "operator:" + sha + ":19000:0:99999:7:::\n"
                       "locked:!" + sha + ":19000:0:99999:7:::\n");
        CardRootSet(root.Path().c_str());
    }
    void TearDown() override { CardRootSet(nullptr); }

    sc_test::CardRoot root;
};

TEST_F(Login, AccountDatabaseRules)
{
    struct {
        const char* user;
        const char* password;
        bool ok;
    } const cases[] = {
        {"engineer", "secret1", true},   // yescrypt, shadowed
        {"operator", "secret2", true},   // SHA-512, shadowed
        {"inline", "inline3", true},     // hash in passwd
        {"engineer", "secret2", false},  // wrong password
        {"engineer", "", false},
        {"Engineer", "secret1", false},  // names match exactly
        {"nobody", "secret1", false},    // unknown user
        {"locked", "secret2", false},    // locked hash never matches
        {"root", "", false},
        {"nopass", "", false},           // an empty field is no password to match
        {"twice", "first4", true},
        {"twice", "second4", true},      // a later entry of the same name
        {"twice", "third", false},
        {nullptr, "secret1", false},
        {"engineer", nullptr, false},    // null password
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, CPlatformServices::AuthenticateUser(c.user, c.password))
            << (c.user ? c.user : "(null)") << "/" << (c.password ? c.password : "(null)");
}

TEST_F(Login, NoDatabaseNoLogin)
{
    sc_test::CardRoot empty;
    CardRootSet(empty.Path().c_str());
    EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "secret1"));
}

// The crypt work of a refusal does not depend on whether the name exists:
// a known name's wrong password, an unknown name and a locked or empty entry
// cost alike. Timed as the calling thread's CPU time, median of interleaved
// trials, so other load on the machine hardly moves it.
double ThreadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST_F(Login, RefusalsCostTheSameForKnownAndUnknownNames)
{
    const char* const others[] = {"nobody", "locked", "nopass", "root", ""};
    const int kTrials = 7;
    std::vector<double> known;
    std::vector<std::vector<double>> other(sizeof others / sizeof others[0]);
    for (int t = 0; t < kTrials; ++t) {
        double start = ThreadCpuMs();
        ASSERT_FALSE(CPlatformServices::AuthenticateUser("engineer", "wrong password"));
        known.push_back(ThreadCpuMs() - start);
        for (size_t i = 0; i < other.size(); ++i) {
            start = ThreadCpuMs();
            ASSERT_FALSE(CPlatformServices::AuthenticateUser(others[i], "wrong password"));
            other[i].push_back(ThreadCpuMs() - start);
        }
    }
    const double k = Median(known);
    for (size_t i = 0; i < other.size(); ++i) {
        const double o = Median(other[i]);
        EXPECT_LE(std::abs(o - k), 0.2 * std::max(o, k)) << "\"" << others[i] << "\": " << o << " ms, engineer: " << k
                                                         << " ms";
    }
}

// With no usable hash in the database at all, a refusal still costs a crypt
// of the default scheme (what cardpasswd writes).
TEST(LoginCost, ADatabaseWithoutHashesStillCostsACrypt)
{
    sc_test::CardRoot locked, real;
    locked.WriteFile("etc/passwd", "engineer:x:1000:1000::/:/bin/sh\n");
    locked.WriteFile("etc/shadow", "engineer:!:19000:0:99999:7:::\n");
    real.WriteFile("etc/passwd", "engineer:x:1000:1000::/:/bin/sh\n");
    real.WriteFile("etc/shadow", "engineer:" + Hash(nullptr, "secret") + ":19000:0:99999:7:::\n");
    std::vector<double> a, b;
    for (int t = 0; t < 7; ++t) {
        CardRootSet(locked.Path().c_str());
        double start = ThreadCpuMs();
        EXPECT_FALSE(CPlatformServices::AuthenticateUser("nobody", "secret"));
        a.push_back(ThreadCpuMs() - start);
        CardRootSet(real.Path().c_str());
        start = ThreadCpuMs();
        EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "wrong"));
        b.push_back(ThreadCpuMs() - start);
    }
    CardRootSet(nullptr);
    const double x = Median(a), y = Median(b);
    EXPECT_LE(std::abs(x - y), 0.2 * std::max(x, y)) << x << " ms against " << y << " ms";
}

// --------------------------------------------------------- word store

class WordStore : public ::testing::Test {
protected:
    void TearDown() override { platform_sramClose(); }
    std::string StorePath() const { return root.Path() + "/var/lib/switchctl/nvram.bin"; }
    sc_test::CardRoot root;
};

TEST_F(WordStore, SurvivesARestartOfTheProcess)
{
    // A child process writes and ends without any flush of its own...
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!platform_sramOpen(StorePath().c_str()))
            _exit(1);
        platform_sramWrite(0, 0x4d58);
        platform_sramWrite(0x1234, 0xBEEF);
        platform_sramWrite(0x3FFFF, 7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // ...and the next process finds the words.
    ASSERT_TRUE(platform_sramOpen(StorePath().c_str()));
    EXPECT_TRUE(platform_sramIsBacked());
    EXPECT_EQ(0x4d58, platform_sramRead(0));
    EXPECT_EQ(0xBEEF, platform_sramRead(0x1234));
    EXPECT_EQ(7, platform_sramRead(0x3FFFF));
    EXPECT_EQ(0, platform_sramRead(1));
}

TEST_F(WordStore, WrongSizeFileIsEmptiedToAFreshStore)
{
    root.WriteFile("var/lib/switchctl/nvram.bin", std::string(100, '\x5a'));
    ASSERT_TRUE(platform_sramOpen(StorePath().c_str()));
    EXPECT_EQ(0, platform_sramRead(0));
    EXPECT_EQ(0, platform_sramRead(40));
    struct stat st;
    ASSERT_EQ(0, stat(StorePath().c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(SRAM_WORDS * 2), st.st_size);
}

TEST_F(WordStore, WithoutAFileReadsGiveZeroAndWritesAreLost)
{
    root.WriteFile("var", "a file where the folder should be");
    EXPECT_FALSE(platform_sramOpen(StorePath().c_str()));
    EXPECT_FALSE(platform_sramIsBacked());
    platform_sramWrite(5, 99);
    EXPECT_EQ(0, platform_sramRead(5));
}

TEST_F(WordStore, OffsetPastTheEndIsFatal)
{
    EXPECT_DEATH(platform_sramRead(0x40000), "offset <= 0x3FFFF");
    EXPECT_DEATH(platform_sramWrite(0x40000, 1), "offset <= 0x3FFFF");
}

}  // namespace
