// Heap in use across reconfigurations of the full sample card (hosted
// panels, Ethernet panels, serial lines): every reconfiguration gives back
// what it took, so the bytes in use after the hundredth are those after the
// first.
#include <gtest/gtest.h>
#include <malloc.h>

#include <stdint.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/sc_main.h"
#include "common/system/config_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define SC_SANITIZER_HEAP 1
#endif
#endif

namespace {

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl",    "panel10.kesl",  "panel11.pak",   "panel12.kesl",
                                    "zzpanel.cfg"};

size_t HeapInUse()
{
#ifdef SC_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

TEST(ReconfigMemory, HeapInUseIsFlatOverAHundredReconfigurationsOfTheFullSample)
{
    sc_test::CardRoot root;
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
    // The least in use over reconfigurations 1-10, 46-55 and 91-100: a
    // thread may hold a short-lived block at any one reading, and one may
    // make a first allocation late on a loaded machine, but a leak raises
    // the floor at both steps.
    const int kWindows[3] = {0, 45, 90};
    size_t floors[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    for (int i = 0; i < 100; ++i) {
        _configManager.ActivateNewConfiguration();
        ScMainLoopOnce();
        const size_t now = HeapInUse();
        for (int w = 0; w < 3; ++w)
            if (i >= kWindows[w] && i < kWindows[w] + 10 && now < floors[w])
                floors[w] = now;
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, lines.find("Protocol - Zelnor started on fixed port"));
    EXPECT_FALSE(floors[1] > floors[0] && floors[2] > floors[1])
        << "bytes in use rise over reconfigurations: " << floors[0] << ", " << floors[1] << ", " << floors[2];
    EXPECT_LE(floors[2], floors[0] + 4096) << "bytes in use after reconfigurations 1-10 and 91-100";
    platform_sramClose();
    CardRootSet(nullptr);
}

}  // namespace
