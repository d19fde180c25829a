// Configuration provider: device records, file reads inside the live folder.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/trace.h"
#include "common/system/config_provider.h"
#include "tests/lib/util/codec_fixtures.h"
#include "tests/support/harness.h"

namespace {

// Relative to the card root, for WriteFile; the provider itself gets root.LiveDir(). The folder
// lies six levels below the root, which is why six "../" in the tests below lead from it to a file
// written at the root.
const char* const kLive = "mnt/flash/home/kivet3g/config.d/live/";

// Gives each test an initialised provider with its live folder set and a 5000-byte panel01.kesl in
// it. The offsets in the tests are worked out from that length.
class Provider : public ::testing::Test {
protected:
    void SetUp() override
    {
        p.reset(new CConfigProvider);
        // Init has to come before SetWorkingDirectory, because it forgets the folder.
        p->Init();
        ASSERT_TRUE(p->SetWorkingDirectory(root.LiveDir().c_str()));
        content = cfg_test::RandomBytes(5000, 21);
        root.WriteFile(std::string(kLive) + "panel01.kesl", content);
    }
    void TearDown() override
    {
        // Every record is back on the free list after a new build starts.
        p->Init();
        // Tests may leave records in use, since Init takes them back. A free count below the pool
        // size here would mean that a record was lost.
        EXPECT_EQ(CONFIG_DEVICE_POOL, p->DevicesFree());
        EXPECT_EQ(0, p->DevicesInUse());
    }
    sc_test::CardRoot root;
    std::unique_ptr<CConfigProvider> p;
    // The exact bytes of panel01.kesl, kept so that reads can be compared with them.
    std::string content;
};

TEST_F(Provider, RecordFieldsAndLength)
{
    // The getters use other words than the arguments suggest: the address 0x21 comes back from
    // GetDeviceId, the 7 from GetDeviceType and DEVTYPE_PANEL from GetDeviceGroup.
    void* h = p->AddDeviceConfig(0x21, DEVTYPE_PANEL, 7, "panel01.kesl", "opt=1");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0x21, p->GetDeviceId(h));
    EXPECT_EQ(7, p->GetDeviceType(h));
    EXPECT_EQ(DEVTYPE_PANEL, p->GetDeviceGroup(h));
    EXPECT_STREQ("panel01.kesl", p->GetConfigFilename(h));
    EXPECT_STREQ("opt=1", p->GetDeviceOptions(h));
    EXPECT_EQ(5000, p->GetLength(h));
    EXPECT_EQ(1, p->DevicesInUse());

    // An empty file name is accepted as long as there is an option text. The record then has
    // length 0, and reading data from it gives -1, not 0.
    void* optionsOnly = p->AddDeviceConfig(3, DEVTYPE_ROUTER, 1, "", "speed=9600");
    ASSERT_NE(nullptr, optionsOnly);
    EXPECT_EQ(0, p->GetLength(optionsOnly));
    // A well-formed name whose file does not exist still makes a record; the missing file shows
    // only as length 0 and as -1 from a read.
    void* missing = p->AddDeviceConfig(4, DEVTYPE_PANEL, 1, "gone.kesl", "");
    ASSERT_NE(nullptr, missing);
    EXPECT_EQ(0, p->GetLength(missing));
    unsigned char buf[16];
    EXPECT_EQ(-1, p->GetConfigData(missing, buf, 0, sizeof buf));
    EXPECT_EQ(-1, p->GetConfigData(optionsOnly, buf, 0, sizeof buf));

    // Option texts are cut to 254 characters.
    std::string longOptions(400, 'o');
    void* cut = p->AddDeviceConfig(5, DEVTYPE_PANEL, 1, "", longOptions.c_str());
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(254u, strlen(p->GetDeviceOptions(cut)));
}

TEST_F(Provider, RefusedRecords)
{
    const std::string longName(255, 'n');
    // Both files really exist, so their refusal below comes from the name and not from a missing
    // file.
    root.WriteFile(std::string(kLive) + ".hidden", "x");
    root.WriteFile("secret.kesl", "secret");
    struct {
        const char* why;
        int address;
        const char* file;
        const char* options;
    } cases[] = {
        {"negative address", -1, "panel01.kesl", ""},
        {"null file name", 1, nullptr, "o"},
        {"null options", 1, "panel01.kesl", nullptr},
        {"both texts empty", 1, "", ""},
        {"path outside the folder", 1, "../../../../../../secret.kesl", ""},
        {"sub-folder", 1, "sub/panel01.kesl", ""},
        {"absolute path", 1, "/etc/passwd", ""},
        {"dot dot", 1, "..", ""},
        {"dot dot inside", 1, "a..b", ""},
        {"leading dot", 1, ".hidden", ""},
        {"over-long name", 1, longName.c_str(), ""},
    };
    // The refusal line is looked for on stdout, so the configuration trace has to be on while the
    // cases run.
    TraceEnable(TRACE_CONFIGURATION);
    for (const auto& c : cases) {
        // Captured afresh for each case, so that a line printed for one case cannot count for the
        // next.
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, p->AddDeviceConfig(c.address, DEVTYPE_PANEL, 1, c.file, c.options)) << c.why;
        std::string said = testing::internal::GetCapturedStdout();
        // The trace line is expected only when the name itself is at fault. "negative address"
        // carries a good name and must print none, while "dot dot" has a valid address and options
        // and must print it.
        const bool nameRefused = c.file != nullptr && c.file[0] != '\0' && c.address >= 0 && c.options != nullptr;
        EXPECT_EQ(nameRefused, said.find("refused file name") != std::string::npos) << c.why << ": " << said;
    }
    TraceDisable(TRACE_CONFIGURATION);
    // A refused call must not keep a record from the pool.
    EXPECT_EQ(0, p->DevicesInUse());
}

TEST_F(Provider, ReadsAreCutAtTheEndAndRefusedPastIt)
{
    void* h = p->AddDeviceConfig(1, DEVTYPE_PANEL, 1, "panel01.kesl", "");
    ASSERT_NE(nullptr, h);
    std::vector<unsigned char> buf(200, 0xee);
    // 100 bytes are asked for but 5000 - 4990 = 10 are left, so 10 is returned.
    EXPECT_EQ(10, p->GetConfigData(h, buf.data(), 5000 - 10, 100));
    EXPECT_EQ(0, memcmp(buf.data(), content.data() + 4990, 10));
    EXPECT_EQ(100, p->GetConfigData(h, buf.data(), 0, 100));
    EXPECT_EQ(0, memcmp(buf.data(), content.data(), 100));
    EXPECT_EQ(0, p->GetConfigData(h, buf.data(), 5000, 100));  // exactly at the end
    // The buffer holds only 200 bytes, so the length has to be cut to the 10 that remain before
    // anything is copied.
    EXPECT_EQ(10, p->GetConfigData(h, buf.data(), 4990, INT_MAX));  // no overflow of offset + len
    // An offset past the end, negative numbers, no buffer, no handle.
    EXPECT_EQ(-1, p->GetConfigData(h, buf.data(), 5001, 100));
    // INT_MAX + 100 does not fit in an int, so the offset has to be compared with the length by
    // itself.
    EXPECT_EQ(-1, p->GetConfigData(h, buf.data(), INT_MAX, 100));
    EXPECT_EQ(-1, p->GetConfigData(h, buf.data(), -1, 100));
    EXPECT_EQ(-1, p->GetConfigData(h, buf.data(), 0, -5));
    EXPECT_EQ(-1, p->GetConfigData(h, nullptr, 0, 10));
    EXPECT_EQ(-1, p->GetConfigData(nullptr, buf.data(), 0, 10));
    // The same rules for any file of the folder.
    EXPECT_EQ(10, p->GetFileData("panel01.kesl", buf.data(), 4990, 100));
    EXPECT_EQ(-1, p->GetFileData("panel01.kesl", buf.data(), 6000, 100));
    EXPECT_EQ(-1, p->GetFileData("gone.kesl", buf.data(), 0, 100));
    EXPECT_EQ(5000, p->GetFileLength("panel01.kesl"));
    // 5000 - 4993 leaves 7 of the 50 bytes asked for.
    EXPECT_EQ(7, p->FillFromFile("panel01.kesl", buf.data(), 4993, 50));
    EXPECT_EQ(-1, p->FillFromFile("panel01.kesl", buf.data(), 5001, 50));
    // No name at all means nothing to fill and gives 0; a name whose file is missing gives -1.
    EXPECT_EQ(0, p->FillFromFile("", buf.data(), 0, 50));
    EXPECT_EQ(0, p->FillFromFile(nullptr, buf.data(), 0, 50));
    EXPECT_EQ(-1, p->FillFromFile("gone.kesl", buf.data(), 0, 50));
}

TEST_F(Provider, FileReadsStayInsideTheWorkingFolder)
{
    root.WriteFile("secret.kesl", "secret");
    root.WriteFile(std::string(kLive) + "sub/inner.kesl", "inner");
    unsigned char buf[16];
    for (const char* name : {"../../../../../../secret.kesl", "sub/inner.kesl", "/etc/passwd", ".", "..", ".x"}) {
        // A refused name gives length 0, the same as a missing file, while both reading calls
        // report -1.
        EXPECT_EQ(0, p->GetFileLength(name)) << name;
        EXPECT_EQ(-1, p->GetFileData(name, buf, 0, sizeof buf)) << name;
        EXPECT_EQ(-1, p->FillFromFile(name, buf, 0, sizeof buf)) << name;
    }
    // A joined path that does not fit is refused, not cut to another file.
    std::string name(255 - root.LiveDir().size(), 'f');
    // Folder and full name together make 255 characters, one too many; the file written here has a
    // name one shorter, 254 in all, and fits. If the long path were cut by a character it would
    // open this file and give 7 instead of 0.
    root.WriteFile(std::string(kLive) + name.substr(0, name.size() - 1), "shorter");
    EXPECT_EQ(0, p->GetFileLength(name.c_str()));
    EXPECT_EQ(7, p->GetFileLength(name.substr(0, name.size() - 1).c_str()));
    EXPECT_EQ(nullptr, p->AddDeviceConfig(1, DEVTYPE_PANEL, 1, name.c_str(), ""));
}

TEST_F(Provider, WorkingFolder)
{
    EXPECT_STREQ(root.LiveDir().c_str(), p->GetWorkingFolder());
    // A final "/" is added; too long a folder is refused and leaves none.
    std::string noSlash = root.LiveDir().substr(0, root.LiveDir().size() - 1);
    ASSERT_TRUE(p->SetWorkingDirectory(noSlash.c_str()));
    EXPECT_STREQ(root.LiveDir().c_str(), p->GetWorkingFolder());
    // 254 characters plus the added "/" make 255, which is refused. Below, 253 plus their own "/"
    // make 254 and pass, although no such folder was created.
    EXPECT_FALSE(p->SetWorkingDirectory(std::string(254, 'd').c_str()));
    EXPECT_STREQ("", p->GetWorkingFolder());
    EXPECT_EQ(0, p->GetFileLength("panel01.kesl"));  // no folder, no reads
    EXPECT_TRUE(p->SetWorkingDirectory((std::string(253, 'd') + "/").c_str()));
    // Init forgets the folder.
    ASSERT_TRUE(p->SetWorkingDirectory(root.LiveDir().c_str()));
    p->Init();
    EXPECT_STREQ("", p->GetWorkingFolder());
    EXPECT_EQ(0, p->GetFileLength("panel01.kesl"));
}

TEST_F(Provider, UninitialisedAndStaleHandles)
{
    CConfigProvider& fresh = *new CConfigProvider;
    unsigned char buf[8];
    // Without Init each call fails with its own value: null for a record, 0 for a length or a
    // fill, -1 for a read.
    EXPECT_EQ(nullptr, fresh.AddDeviceConfig(1, DEVTYPE_PANEL, 1, "panel01.kesl", ""));
    EXPECT_EQ(0, fresh.GetFileLength("panel01.kesl"));
    EXPECT_EQ(0, fresh.FillFromFile("panel01.kesl", buf, 0, 8));
    EXPECT_EQ(-1, fresh.GetFileData("panel01.kesl", buf, 0, 8));
    delete &fresh;

    void* h = p->AddDeviceConfig(9, DEVTYPE_PANEL, 2, "panel01.kesl", "o");
    ASSERT_NE(nullptr, h);
    p->Init();  // next build: the old handle names no record
    // The folder is set again so that the -1 results below come from the stale handle and not from
    // a missing folder.
    ASSERT_TRUE(p->SetWorkingDirectory(root.LiveDir().c_str()));
    EXPECT_EQ(-1, p->GetDeviceId(h));
    EXPECT_EQ(-1, p->GetDeviceType(h));
    EXPECT_EQ(DEVTYPE_NONE, p->GetDeviceGroup(h));
    EXPECT_EQ(nullptr, p->GetConfigFilename(h));
    EXPECT_EQ(nullptr, p->GetDeviceOptions(h));
    // A bad handle gives -1, unlike a valid record without a file, which gives 0.
    EXPECT_EQ(-1, p->GetLength(h));
    EXPECT_EQ(-1, p->GetConfigData(h, buf, 0, 8));
    int notARecord = 0;
    EXPECT_EQ(-1, p->GetDeviceId(&notARecord));
    // One byte past a handle that was lent, so a nearly right address must be refused too.
    EXPECT_EQ(-1, p->GetDeviceId(reinterpret_cast<char*>(h) + 1));
}

TEST_F(Provider, PoolOfRecordsRunsOutAndComesBack)
{
    for (int round = 0; round < 3; ++round) {
        std::vector<void*> handles;
        for (int i = 0; i < CONFIG_DEVICE_POOL; ++i) {
            void* h = p->AddDeviceConfig(i, DEVTYPE_PANEL, i, "", "o");
            ASSERT_NE(nullptr, h) << i;
            handles.push_back(h);
        }
        EXPECT_EQ(nullptr, p->AddDeviceConfig(999, DEVTYPE_PANEL, 1, "", "o"));
        EXPECT_EQ(CONFIG_DEVICE_POOL, p->DevicesInUse());
        EXPECT_EQ(CONFIG_DEVICE_POOL, p->DevicesHighWater());
        // Misses add up across Init: each round has one refused request, giving 1, 2 and 3.
        EXPECT_EQ(static_cast<unsigned>(round + 1), p->DevicesMissed());
        // Addresses count up from 0, so the last record of the 256 has address 255.
        EXPECT_EQ(255, p->GetDeviceId(handles.back()));
        p->Init();
        EXPECT_EQ(CONFIG_DEVICE_POOL, p->DevicesFree());
        ASSERT_TRUE(p->SetWorkingDirectory(root.LiveDir().c_str()));
    }
}

TEST_F(Provider, SeveralThreadsReadTheSameFileAtOnce)
{
    void* h = p->AddDeviceConfig(1, DEVTYPE_PANEL, 1, "panel01.kesl", "");
    ASSERT_NE(nullptr, h);
    std::vector<std::thread> readers;
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // rest outlives them thanks to the joins below.
        readers.emplace_back([&, t] {
            unsigned char buf[97];
            for (int off = 0; off < 5000; off += 97) {
                int n = p->GetConfigData(h, buf, off, sizeof buf);
                // 97 does not divide 5000: after 51 full reads the last one starts at 4947 and
                // must return 53.
                int want = 5000 - off < 97 ? 5000 - off : 97;
                // The count is compared first, so a result of -1 never reaches memcmp as a huge
                // size.
                if (n != want || memcmp(buf, content.data() + off, static_cast<size_t>(n)) != 0)
                    ++bad[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(std::vector<int>(4, 0), bad);
}

TEST(ProviderGlobal, OneInstanceStartsUninitialised)
{
    // Holds only while nothing in this process has called Init on the global provider. Its pool
    // counts as full even before that.
    EXPECT_FALSE(_configProvider.IsInitialised());
    EXPECT_EQ(CONFIG_DEVICE_POOL, _configProvider.DevicesFree());
    EXPECT_EQ(-1, _configProvider.GetLength(nullptr));
}

}  // namespace
