// The simulator's side of the register socket: arbitrary messages decoded and
// run through the driver into the FPGA model, mixed with bytes arriving on
// the UART lines. Input: chunks of [kind][length][bytes].
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "sim/fpgasim/sim_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CSimEngine* engine = [] {
        static CSimEngine e;
        int error = 0;
        if (!e.Start(&error))
            abort();
        return &e;
    }();
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint8_t kind = data[pos];
        size_t len = data[pos + 1];
        pos += 2;
        if (kind & 0x80) {              // a long chunk: the next byte adds 256 * n
            if (pos >= size)
                break;
            len += 256u * data[pos++];
        }
        if (len > size - pos)
            len = size - pos;
        const uint8_t* chunk = data + pos;
        pos += len;
        if ((kind & 3) == 3) {
            engine->Model().LineReceive(kind % 3, chunk, len);
        } else {
            uint8_t reply[FPGA_WIRE_REPLY];
            if (engine->HandleMessage(chunk, len, reply) != FPGA_WIRE_REPLY)
                abort();
            int32_t result = 0;
            uint16_t word = 0;
            if (fpga_wire_decode_reply(reply, sizeof reply, &result, &word) != 0 || result > 0)
                abort();
        }
        uint8_t out[512];
        for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
            while (engine->Model().LineTakeTx(u, out, sizeof out) > 0) {
            }
        engine->Model().TakeIrqEvents();
    }
    return 0;
}
