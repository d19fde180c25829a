// The non-volatile store as found at start-up: any contents must load into a
// table holding only real sources, and leave a valid header behind.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/routing/nv_storage.h"
#include "common/routing/route_table.h"
#include "fuzz/support/fuzz_rig.h"
#include "platform_linux/platform_services.h"
#include "tests/support/stub_route_table.h"

namespace {

bool OpenStoreOnce()
{
    static bool open = fuzz_rig::OpenStore("routing_store_fuzz");
    return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!OpenStoreOnce())
        return 0;
    const unsigned kWords = CNVStorage::kXptBaseWord + 64 * 16 + 8;
    for (unsigned w = 0; w < kWords; ++w) {
        uint16_t v = 0;
        if (2 * w + 1 < size)
            v = static_cast<uint16_t>(data[2 * w] | (data[2 * w + 1] << 8));
        platform_sramWrite(w, v);
    }
    sc_test::CStubRouteTable* t = new sc_test::CStubRouteTable;
    t->Init();
    fuzz_rig::CheckRouteTable(t);
    // A reset is never left half-written. (Only the marker value of a reset
    // in progress makes the store reset; any other value is kept as found.)
    if (platform_sramRead(CNVStorage::kResetMarkerWord) == CNVStorage::kResetMarker)
        abort();
    if ((platform_sramRead(0) & 0xFF) != 'M' || (platform_sramRead(5) & 0xFF) != 'T')
        abort();
    delete t;
    return 0;
}
