// The frame table shared by the frame-layer tests: each frame as built and as
// it lies on the wire, and the body the framer hands over.
#pragma once

#include <string>
#include <vector>

#include "common/vebus/vebus_uart.h"

namespace vebus_test {

struct SFrameCase {
    const char* Name;
    std::string Wire;       // the whole frame
    std::string Body;       // what GetMessageIn gives
    int (*Build)(BYTE* buf, int max_len);
};

inline std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

inline const std::vector<SFrameCase>& Frames()
{
    static const std::vector<SFrameCase> frames = {
        {"Stx1Short", B({0xFA, 0x06, 0x12, 0x18}), B({0x06, 0x12}),
         [](BYTE* buf, int max) { return CVebusUart::FillMessage_STX1(buf, max, 0x06, 0x12); }},
        {"Stx2Crosspoint", B({0xFB, 0x10, 0x01, 0x90, 0x02, 0x05, 0xAB, 0x53}), B({0x10, 0x01, 0x90, 0x02, 0x05, 0xAB}),
         [](BYTE* buf, int max) { return CVebusUart::FillMessage_STX2(buf, max, 0x10, 0x01, 0, 2, 0x105, 0x2AB); }},
        {"Stx4Data", B({0xFD, 0x05, 0x30, 0x05, 0x01, 0x02, 0x3D}), B({0x30, 0x05, 0x01, 0x02}),
         [](BYTE* buf, int max) {
             const BYTE data[] = {0x01, 0x02};
             return CVebusUart::FillMessage_STX4(buf, max, 0x30, 0x05, data, 2);
         }},
        {"Stx2HighBits", B({0xFB, 0x01, 0xEF, 0x60, 0x03, 0xC5, 0xF0, 0x08}), B({0x01, 0xEF, 0x60, 0x03, 0xC5, 0xF0}),
         [](BYTE* buf, int max) { return CVebusUart::FillMessage_STX2(buf, max, 0x01, 0xEF, 0, 3, 0x2C5, 0x1F0); }},
    };
    return frames;
}

inline unsigned char* U(std::string& s)
{
    return reinterpret_cast<unsigned char*>(&s[0]);
}

}  // namespace vebus_test
