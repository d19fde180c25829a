// The driver's transfer and loading paths with arbitrary requests, records and
// word lists. The user-space backing only lets the driver read the fuzz
// buffer, so a wild size or pointer shows up as -EFAULT, never as a stray
// access. Input: [u32 request][record][rule][words and image bytes ...].
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "drivers/fpga_spi/davinci_sim.h"
#include "drivers/fpga_spi/kapi.h"
#include "drivers/fpga_spi/spi_xfer_16.h"
#include "sim/fpgasim/fpga_model.h"

namespace {

CFpgaModel g_model;
struct davinci_sim g_sim;
kapi_file_t g_reg;
kapi_file_t g_load;

uint16_t SlaveWord(void*, uint16_t tx, unsigned bits, unsigned cs)
{
    return g_model.Clock(tx, bits, cs);
}

bool Load()
{
    struct davinci_spi_slave slave = {SlaveWord, nullptr};
    davinci_sim_init(&g_sim, &slave);
    struct kapi_user_bus bus = davinci_sim_bus(&g_sim);
    kapi_user_set_bus(&bus);
    return spibridge_load() == 0 && kapi_user_open("fpga-reg", &g_reg) == 0 &&
           kapi_user_open("fpga-load", &g_load) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool loaded = Load();
    if (!loaded)
        abort();
    const size_t head = 4 + sizeof(struct spi_xfer_16) + 1;
    if (size < head)
        return 0;
    uint32_t request;
    memcpy(&request, data, 4);
    // The record and the caller's words live in one buffer, the only memory
    // the driver may read; a size > 1 points its word list just behind it.
    std::vector<uint8_t> user(data + 4, data + size);
    struct spi_xfer_16 xfer;
    memcpy(&xfer, user.data(), sizeof xfer);
    uint8_t rule = user[sizeof xfer];
    uint8_t* words = user.data() + sizeof xfer + 1;
    size_t wordBytes = user.size() - sizeof xfer - 1;
    if (xfer.data.size != 1)
        xfer.data.u.p_data = reinterpret_cast<spi_u16*>(words);
    memcpy(user.data(), &xfer, sizeof xfer);
    struct spi_xfer_16 before = xfer;

    kapi_user_set_readable(user.data(), user.size());
    if (rule & 1)
        kapi_user_set_readonly(user.data(), sizeof xfer);
    if (rule & 2)
        request = SPI_XFER_16_REQ;
    long ret = kapi_user_ioctl(&g_reg, request, reinterpret_cast<unsigned long>(user.data()));
    if (ret > 0 || kapi_user_sems_taken() != 0)
        abort();
    struct spi_xfer_16 after;
    memcpy(&after, user.data(), sizeof after);
    after.data.u.data = before.data.u.data;
    // Only a one-word read may change the record, and only its data word.
    if (memcmp(&after, &before, sizeof after) != 0)
        abort();
    if (rule & 4) {
        long n = kapi_user_write(&g_load, words, wordBytes);
        if (n != static_cast<long>(wordBytes) || kapi_user_sems_taken() != 0)
            abort();
    }
    kapi_user_clear_memory_rules();
    return 0;
}
