/*
 * Builds outgoing Vebus frames, cuts the received byte stream back into frames and prints the
 * simulator's lines. The Stx builders close a frame with Sum() over what follows the start byte,
 * and CFramer checks the same sum on the way in. Feed() takes one byte per call and keeps its
 * place in m_need, so a frame may span several reads. Bytes that start no frame gather in m_noise
 * until TakeNoise() empties it.
 */
#include "sim/vebussim/frames.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

double NowMs()
{
    static timespec s_start = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - s_start.tv_sec) * 1e3 + (t.tv_nsec - s_start.tv_nsec) / 1e6;
}

void Say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("vebussim: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    fflush(stdout);
}

std::string Hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

uint8_t Sum(const Bytes& b, size_t from, size_t to)
{
    unsigned s = 0;
    for (size_t i = from; i < to; ++i)
        s += b[i];
    return static_cast<uint8_t>(s);
}

Bytes Stx1(uint8_t type, uint8_t addr)
{
    Bytes f = {0xFA, type, addr};
    f.push_back(Sum(f, 1, 3));
    return f;
}

Bytes Stx2(uint8_t type, uint8_t addr, uint8_t fn, uint8_t level, uint8_t dest, uint8_t src)
{
    Bytes f = {0xFB, type, addr, fn, level, dest, src};
    f.push_back(Sum(f, 1, 7));
    return f;
}

Bytes Stx4(uint8_t type, uint8_t addr, const Bytes& data)
{
    Bytes f;
    f.reserve(data.size() + 5);
    f.push_back(0xFD);
    f.push_back(static_cast<uint8_t>(data.size() + 3));
    f.push_back(type);
    f.push_back(addr);
    for (uint8_t b : data)
        f.push_back(b);
    f.push_back(Sum(f, 1, f.size()));
    return f;
}

Bytes XptFields(unsigned code, unsigned level, unsigned dest, unsigned src)
{
    // The first byte packs the code in bits 0-3, destination bits 8-9 in bits 4-5 and source bits
    // 8-9 in bits 6-7. Code 5, dest 300 (12C), src 600 (258) give 95, level, 2C, 58; XptDest() and
    // XptSource() undo this.
    return {static_cast<uint8_t>((code & 0x0F) | ((dest >> 8) & 3) << 4 | ((src >> 8) & 3) << 6),
            static_cast<uint8_t>(level), static_cast<uint8_t>(dest & 0xFF), static_cast<uint8_t>(src & 0xFF)};
}

unsigned XptDest(const Bytes& b, size_t at)
{
    return b[at + 2] + ((b[at] >> 4) & 3) * 256u;
}

unsigned XptSource(const Bytes& b, size_t at)
{
    return b[at + 3] + ((b[at] >> 6) & 3) * 256u;
}

bool CFramer::Feed(uint8_t b, SFrame* out)
{
    if (m_need == 0) {
        if (b < 0xFA || b == 0xFF) {
            m_noise.push_back(b);
            return false;
        }
        m_wire.assign(1, b);
        m_lenByte = b == 0xFD;
        // Bytes still to come after the start byte, checksum included. For FD this is just the
        // length byte, which then sets the real count.
        m_need = b == 0xFA ? 3 : b == 0xFB ? 7 : b == 0xFC ? 13 : b == 0xFE ? 255 : 1;
        return false;
    }
    m_wire.push_back(b);
    if (m_lenByte) {
        m_lenByte = false;
        if (b < 3) {
            m_noise.insert(m_noise.end(), m_wire.begin(), m_wire.end());
            m_need = 0;
            return false;
        }
        m_need = b;  // type, address, data and the checksum
        return false;
    }
    if (--m_need > 0)
        return false;
    const size_t bodyFrom = m_wire[0] == 0xFD ? 2 : 1;
    // m_need is already 0 here, so after a bad sum the next byte is tried as a new start.
    if (Sum(m_wire, 1, m_wire.size() - 1) != m_wire.back()) {
        Say("%.3f bad-checksum %s", NowMs(), Hex(m_wire).c_str());
        return false;
    }
    out->wire = m_wire;
    out->body.assign(m_wire.begin() + static_cast<long>(bodyFrom), m_wire.end() - 1);
    return true;
}

Bytes CFramer::TakeNoise()
{
    Bytes n;
    n.swap(m_noise);
    return n;
}
