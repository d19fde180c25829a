// The Vebus framer on bytes in any chunks, and frames built from the input
// decoded back. Input: [chunk sizes and bytes ...]; its first bytes also give
// the type, address, function and data of the built frames.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/vebus/vebus_uart.h"

namespace {

void Check(bool cond)
{
    if (!cond)
        abort();
}

// Feeds the frame after noise bytes (none of them a start byte), in chunks of
// `step`; the body must come back as the frame's bytes 1.. (after the length
// byte for STX4).
void RoundTrip(const BYTE* frame, int length, int bodyStart, int step, const uint8_t* noise, size_t noiseLen)
{
    CVebusUart uart;
    for (size_t i = 0; i < noiseLen; ++i) {
        BYTE b = noise[i] >= 0xFA && noise[i] != 0xFF ? 0 : noise[i];
        Check(!uart.DecodeInput(&b, 1));
    }
    bool done = false;
    for (int pos = 0; pos < length; pos += step) {
        int n = length - pos < step ? length - pos : step;
        Check(!done);
        done = uart.DecodeInput(frame + pos, n);
    }
    Check(done);
    int got = -1;
    BYTE* body = uart.GetMessageIn(got);
    Check(body != nullptr && got == length - bodyStart - 1);
    Check(memcmp(body, frame + bodyStart, static_cast<size_t>(got)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Any bytes in any chunks: a frame is always one of the known lengths.
    CVebusUart uart;
    size_t pos = 0;
    while (pos < size) {
        size_t n = 1 + data[pos] % 97;
        ++pos;
        if (n > size - pos)
            n = size - pos;
        if (uart.DecodeInput(data + pos, static_cast<int>(n))) {
            int length = -1;
            Check(uart.GetMessageIn(length) != nullptr);
            Check(length >= 2 && length <= 254);
        }
        pos += n;
    }

    if (size < 8)
        return 0;
    const int step = 1 + data[3] % 16;
    const uint8_t* noise = data + 8;
    const size_t noiseLen = data[4] % 8 < size - 8 ? data[4] % 8 : size - 8;
    BYTE frame[300];
    int len = CVebusUart::FillMessage_STX1(frame, sizeof frame, data[0], data[1]);
    RoundTrip(frame, len, 1, step, noise, noiseLen);
    len = CVebusUart::FillMessage_STX2(frame, sizeof frame, data[0], data[1], data[2], data[5] | (data[6] & 3) << 8,
                                       data[6] | (data[7] & 3) << 8, data[7] | (data[5] & 3) << 8);
    RoundTrip(frame, len, 1, step, noise, noiseLen);
    size_t n = size - 8 > VEBUS_STX4_MAX_DATA ? VEBUS_STX4_MAX_DATA : size - 8;
    len = CVebusUart::FillMessage_STX4(frame, sizeof frame, data[0], data[1], data + 8, static_cast<BYTE>(n));
    Check(len == static_cast<int>(n) + 5);
    RoundTrip(frame, len, 2, step, noise, noiseLen);
    len = CVebusUart::FillMessage_STX5(frame, sizeof frame, data[0], data[1], data + 8, static_cast<BYTE>(n));
    Check(len == VEBUS_STX5_LEN);
    RoundTrip(frame, len, 1, step, noise, noiseLen);
    return 0;
}
