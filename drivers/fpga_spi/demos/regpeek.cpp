// regpeek address [count]: reads count (default 1) consecutive FPGA registers
// from address on, wrapping after 0x1FFF to 0, and prints "reg=value(hex)"
// for each. A register that could not be read is not printed: the tool stops
// there with exit status 1, as it does for an argument that is not a number
// or a device that cannot be opened.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>

#include "drivers/fpga_spi/demos/reg_args.h"
#include "drivers/fpga_spi/fpga_reg_link.h"
#include "drivers/fpga_spi/spi_xfer_16.h"
#include "platform_linux/card_root.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    uint32_t addr = 0;
    uint32_t count = 1;
    if (!ParseRegNumber(argv[1], &addr))
        return 1;
    if (argc > 2 && !ParseRegNumber(argv[2], &count))
        return 1;

    if (!CardRootFromEnvironment())
        return 1;
    char path[CARD_PATH_MAX];
    if (!CardPath(CARD_FPGA_REG_DEV, path, sizeof path))
        return 1;
    struct fpga_reg_link link;
    if (fpga_reg_link_open(&link, path, O_RDONLY) != 0)
        return 1;

    struct spi_xfer_16 xfer = {};
    xfer.data.size = 1;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        xfer.addr = SPI_XFER_ADDR_WORD(addr, 1, 1);
        xfer.data.u.data = 0;
        if (fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &xfer) != 0) {
            ok = false;
            break;
        }
        unsigned short value = xfer.data.u.data;
        printf("%x=%hu(%hx)\n", static_cast<unsigned>(addr & SPI_XFER_ADDR_MASK), value, value);
        addr = (addr + 1) & SPI_XFER_ADDR_MASK;
    }
    if (fflush(stdout) != 0)
        ok = false;
    if (fpga_reg_link_close(&link) != 0)
        ok = false;
    return ok ? 0 : 1;
}
