// Coding then decoding any bytes gives them back, with every coder.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "lib/util/cfg_codec.h"
#include "lib/util/estreambuf.h"
#include "lib/util/evecbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<SCfgCodecWork> work(new SCfgCodecWork);
    if (size < 1)
        return 0;
    const eCfgCodec codec = static_cast<eCfgCodec>(data[0] % 3);
    EVecBuf coded;
    if (!CfgEncode(codec, data + 1, size - 1, &coded, work.get()))
        abort();
    EMemBuf source;
    source.SetInput(coded.data.data(), coded.data.size());
    EVecBuf back;
    bool whole = false;
    // The coder's own stream is never one that looks cut short.
    if (!CfgDecode(codec, &source, &back, work.get(), &whole) || !whole)
        abort();
    if (back.data.size() != size - 1 || (size > 1 && memcmp(back.data.data(), data + 1, size - 1) != 0))
        abort();
    return 0;
}
