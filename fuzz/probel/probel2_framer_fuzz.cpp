// SW-P-02 framer and decoder on arbitrary bytes, in both roles. Besides not
// crashing: every decoded message carries numbers a frame can carry, no
// more messages come out than start bytes went in, and each decoded message
// re-encodes into a frame that decodes to the same message.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "tests/common/protocols/probel/probel_probe.h"

namespace {

using probel_test::CProbel2Probe;
using probel_test::SCall;

void Check(bool ok)
{
    if (!ok)
        abort();
}

int TypeOf(const SCall& c, bool controlling)
{
    if (!controlling)
        return c.what == "Take" ? PROBEL_SWP02_SET_XPT : PROBEL_SWP02_GET_XPT;
    return c.what == "Update" ? PROBEL_SWP02_SET_REPLY : PROBEL_SWP02_GET_REPLY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: role and small offsets for the controlling role; second:
    // valid levels.
    const bool controlling = (data[0] & 1) != 0;
    const int offset = (data[0] >> 1) & 0x3F;
    const TLevel levels = static_cast<TLevel>(data[1] | (data[1] << 8));
    data += 2;
    size -= 2;

    CProbel2Probe p;
    p.SetControllingProtocol(controlling, levels);
    p.SetSrceDestOffsets(offset, offset);
    p.SetValidRange(0, 0, levels);
    p.Init(static_cast<IStreamPortIO*>(nullptr));
    size_t starts = 0;
    for (size_t i = 0; i < size; ++i) {
        starts += data[i] == 0xFF;
        p.FrameByte(data[i]);
        Check(p.GetFramerState() >= PROBEL_SWP02_IDLE && p.GetFramerState() <= PROBEL_SWP02_WAITING_CSUM);
    }
    Check(p.calls.size() <= starts);

    for (const SCall& c : p.calls) {
        Check(c.levels == levels);
        // Back to wire numbers (offsets undone in the controlling role).
        const unsigned dest = controlling ? c.dest - offset : c.dest;
        const unsigned src = controlling ? c.src - offset : c.src;
        Check(dest <= CProbel2Protocol::kMaxNumber && src <= CProbel2Protocol::kMaxNumber);
        unsigned char frame[CProbel2Protocol::kMaxFrame];
        const int n = CProbel2Protocol::BuildFrame(TypeOf(c, controlling), dest, src, frame);
        Check(n == 5 || n == 6);
        for (int i = 1; i < n; ++i)
            Check(frame[i] != 0xFF);
        CProbel2Probe q;
        q.SetControllingProtocol(controlling, levels);
        q.SetSrceDestOffsets(offset, offset);
        q.SetValidRange(0, 0, levels);
        q.Init(static_cast<IStreamPortIO*>(nullptr));
        for (int i = 0; i < n; ++i)
            q.FrameByte(frame[i]);
        Check(q.calls.size() == 1 && q.calls[0] == c);
    }
    return 0;
}
