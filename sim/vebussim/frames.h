// vebussim's side of the Vebus wire: the frame builders, a receive framer of
// its own (independent of the card's), and the printed lines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

const double kByteUs = 10.0 * 1e6 / 38400.0;  // 8N1 at 38400 baud

// Milliseconds since the first call.
double NowMs();
// One "vebussim: " line on standard output, flushed.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Hex(const Bytes& b);
uint8_t Sum(const Bytes& b, size_t from, size_t to);

Bytes Stx1(uint8_t type, uint8_t addr);
Bytes Stx2(uint8_t type, uint8_t addr, uint8_t fn, uint8_t level, uint8_t dest, uint8_t src);
Bytes Stx4(uint8_t type, uint8_t addr, const Bytes& data);
// A crosspoint entry with 10-bit destination and source.
Bytes XptFields(unsigned code, unsigned level, unsigned dest, unsigned src);
// Destination and source of a crosspoint entry's four bytes from b[at].
unsigned XptDest(const Bytes& b, size_t at);
unsigned XptSource(const Bytes& b, size_t at);

struct SFrame {
    Bytes wire;
    Bytes body;  // type, address, data
};

class CFramer {
public:
    // Returns true with a frame when b completed one.
    bool Feed(uint8_t b, SFrame* out);
    // Noise collected since the last call.
    Bytes TakeNoise();

private:
    Bytes m_wire;
    Bytes m_noise;
    int m_need = 0;
    bool m_lenByte = false;
};
