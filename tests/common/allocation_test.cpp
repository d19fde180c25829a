// Nothing allocates after start-up: the sample card in this process with a
// counting allocator in front of the C library's. Takes allocate nothing on
// the card's threads; a reconfiguration allocates only in the readers of its
// files, and gives back everything it took.
//
// The allocator is this binary's own malloc family, so it is built only
// where no sanitizer owns those names.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SC_NO_COUNTING_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SC_NO_COUNTING_ALLOCATOR 1
#endif

#ifndef SC_NO_COUNTING_ALLOCATOR

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/sc_main.h"
#include "common/system/config_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {

// What one allocation made while counting: its block and where it came from.
struct SRecord {
    void* Block;
    int Frames;
    void* Stack[24];
};

const int kRecords = 1 << 16;
SRecord g_records[kRecords];     // fixed: the allocator itself never allocates
std::atomic<int> g_recordCount{0};
std::atomic<bool> g_counting{false};
std::atomic<unsigned> g_frees{0};
thread_local bool t_ignore = false;  // the test's own thread, and the allocator inside itself

void Note(void* block)
{
    if (block == nullptr || !g_counting.load(std::memory_order_relaxed) || t_ignore)
        return;
    t_ignore = true;  // backtrace() may allocate on its first call
    const int i = g_recordCount.fetch_add(1);
    if (i < kRecords) {
        g_records[i].Block = block;
        g_records[i].Frames = backtrace(g_records[i].Stack, 24);
    }
    t_ignore = false;
}

void Forget(void* block)
{
    if (block == nullptr || !g_counting.load(std::memory_order_relaxed))
        return;
    const int n = g_recordCount.load() < kRecords ? g_recordCount.load() : kRecords;
    for (int i = 0; i < n; ++i)
        if (g_records[i].Block == block) {
            g_records[i].Block = nullptr;
            g_frees.fetch_add(1);
            return;
        }
}

}  // namespace

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    Note(p);
    return p;
}
void* calloc(size_t a, size_t b)
{
    void* p = __libc_calloc(a, b);
    Note(p);
    return p;
}
void* realloc(void* old, size_t n)
{
    Forget(old);
    void* p = __libc_realloc(old, n);
    Note(p);
    return p;
}
void* memalign(size_t align, size_t n)
{
    void* p = __libc_memalign(align, n);
    Note(p);
    return p;
}
int posix_memalign(void** out, size_t align, size_t n)
{
    *out = __libc_memalign(align, n);
    Note(*out);
    return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(size_t align, size_t n)
{
    void* p = __libc_memalign(align, n);
    Note(p);
    return p;
}
void free(void* p)
{
    Forget(p);
    __libc_free(p);
}
}

namespace {

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl",    "panel10.kesl",  "panel11.pak",   "panel12.kesl",
                                    "zzpanel.cfg"};
const int kWaitMs = 5000;

// The function a return address lies in, demangled, or its address.
std::string FunctionOf(void* pc)
{
    Dl_info info;
    if (dladdr(pc, &info) == 0 || info.dli_sname == nullptr) {
        char buf[32];
        snprintf(buf, sizeof buf, "%p", pc);
        return buf;
    }
    int status = 0;
    char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : info.dli_sname;
    free(name);
    return out;
}

// Readers of the configuration files: the only code that may allocate while
// a configuration is built (its working copies of what it reads).
bool ByANamedReader(const SRecord& r, std::string* pWhere)
{
    static const char* const kReaders[] = {"Semantics::", "Scanner::", "Parser::", "CScConfigParser",
                                           "CNameTableConfig", "CRouterIOParser", "ReadKesl", "LoadKesl"};
    std::string where;
    for (int f = 1; f < r.Frames; ++f) {
        const std::string fn = FunctionOf(r.Stack[f]);
        if (f <= 8)
            where += "\n    " + fn;
        for (const char* reader : kReaders)
            if (fn.find(reader) != std::string::npos)
                return true;
    }
    *pWhere = where;
    return false;
}

class Allocations : public ::testing::Test {
protected:
    void SetUp() override
    {
        t_ignore = true;
        for (const char* f : kSampleFiles) {
            std::ifstream in(std::string(kSampleLive) + f, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            ASSERT_FALSE(text.str().empty()) << f;
            root.WriteFile(std::string("mnt/flash/home/kivet3g/config.d/live/") + f, text.str());
        }
        CardRootSet(root.Path().c_str());
        testing::internal::CaptureStdout();
        ScStartup();
        testing::internal::GetCapturedStdout();
        Rebuild();
    }
    void TearDown() override
    {
        g_counting = false;
        platform_sramClose();
        CardRootSet(nullptr);
    }
    // One rebuild as the main loop makes it; what it printed.
    // The rebuild runs on this thread, as on the main loop's: counted when
    // counting is on, the capture of its lines not.
    static std::string Rebuild()
    {
        testing::internal::CaptureStdout();
        t_ignore = false;
        _configManager.ActivateNewConfiguration();
        ScMainLoopOnce();
        t_ignore = true;
        return testing::internal::GetCapturedStdout();
    }
    static void StartCounting()
    {
        g_recordCount = 0;
        g_frees = 0;
        g_counting = true;
    }

    sc_test::CardRoot root;
};

TEST_F(Allocations, TakesAllocateNothingAndReconfigurationsOnlyInReadersWhatTheyGiveBack)
{
    sc_test::TcpClient taker;
    sc_test::TcpClient listener;
    ASSERT_TRUE(listener.ConnectWithin("127.0.0.1", 3737, kWaitMs));
    ASSERT_TRUE(taker.ConnectWithin("127.0.0.1", CConfigurationManager::kFixedZelnorPort, kWaitMs));
    // One take first, so every lazily built piece of the path exists.
    ASSERT_TRUE(taker.Send(".SV001,002\r") && taker.WaitFor(".UV001,002", kWaitMs));

    // The allocator counts what a card thread allocates.
    StartCounting();
    std::thread([] { free(malloc(24)); }).join();
    g_counting = false;
    ASSERT_GE(g_recordCount.load(), 1);

    StartCounting();
    for (int i = 0; i < 1000; ++i) {
        char take[32];
        char update[32];
        snprintf(take, sizeof take, ".SV%03d,%03d\r", i % 64 + 1, (i * 7) % 64 + 1);
        snprintf(update, sizeof update, ".UV%03d,%03d", i % 64 + 1, (i * 7) % 64 + 1);
        ASSERT_TRUE(taker.Send(take) && taker.WaitFor(update, kWaitMs)) << i;
    }
    ASSERT_TRUE(listener.WaitFor(".UV064,", kWaitMs));
    g_counting = false;
    EXPECT_EQ(0, g_recordCount.load()) << "allocations on the card's threads during 1000 takes";

    taker.Close();
    listener.Close();
    for (int r = 0; r < 10; ++r) {
        SCOPED_TRACE(r);
        StartCounting();
        const std::string lines = Rebuild();
        g_counting = false;
        ASSERT_NE(std::string::npos, lines.find("Protocol - Zelnor started on fixed port")) << lines;
        const int n = g_recordCount.load();
        ASSERT_LT(n, kRecords);
        int unnamed = 0;
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            std::string where;
            if (!ByANamedReader(g_records[i], &where) && ++unnamed <= 3)
                ADD_FAILURE() << "allocated outside a reader:" << where;
            if (g_records[i].Block != nullptr && ++kept <= 3) {
                ByANamedReader(g_records[i], &where);
                ADD_FAILURE() << "not given back:" << where;
            }
        }
        EXPECT_EQ(0, unnamed) << "of " << n;
        EXPECT_EQ(0, kept) << "of " << n << " (" << g_frees.load() << " given back)";
    }
    // The card answers after all of it.
    sc_test::TcpClient zelnor;
    ASSERT_TRUE(zelnor.ConnectWithin("127.0.0.1", CConfigurationManager::kFixedZelnorPort, kWaitMs));
    EXPECT_TRUE(zelnor.Send(".IV001\r") && zelnor.WaitFor(".AV001,", kWaitMs));
}

}  // namespace

#else

TEST(Allocations, TakesAllocateNothingAndReconfigurationsOnlyInReadersWhatTheyGiveBack)
{
    GTEST_SKIP() << "the sanitizer owns the allocator in this build";
}

#endif
