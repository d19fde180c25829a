// regpoke address value [value ...]: writes one FPGA register, or a block of
// consecutive registers from address on. Prints nothing; the exit status is 0
// when the transfer was made, 1 when an argument is not a number or the
// device could not be opened or refused the transfer.
#include <fcntl.h>
#include <stdint.h>

#include <vector>

#include "drivers/fpga_spi/demos/reg_args.h"
#include "drivers/fpga_spi/fpga_reg_link.h"
#include "drivers/fpga_spi/spi_xfer_16.h"
#include "platform_linux/card_root.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 0;
    uint32_t addr = 0;
    if (!ParseRegNumber(argv[1], &addr))
        return 1;
    std::vector<spi_u16> values;
    for (int i = 2; i < argc; ++i) {
        uint32_t v = 0;
        if (!ParseRegNumber(argv[i], &v))
            return 1;
        values.push_back(static_cast<spi_u16>(v));
    }

    if (!CardRootFromEnvironment())
        return 1;
    char path[CARD_PATH_MAX];
    if (!CardPath(CARD_FPGA_REG_DEV, path, sizeof path))
        return 1;
    struct fpga_reg_link link;
    if (fpga_reg_link_open(&link, path, O_WRONLY) != 0)
        return 1;

    struct spi_xfer_16 xfer = {};
    xfer.addr = SPI_XFER_ADDR_WORD(addr, 1, 0);
    xfer.data.size = static_cast<spi_u32>(values.size());
    if (values.size() == 1)
        xfer.data.u.data = values[0];
    else
        xfer.data.u.p_data = values.data();
    bool ok = fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &xfer) == 0;
    if (fpga_reg_link_close(&link) != 0)
        ok = false;
    return ok ? 0 : 1;
}
