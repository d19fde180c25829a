/*
 * Opens the FPGA register device and carries transfers to it: the driver's
 * character device on the card, or the simulator's socket under a
 * development card root (see fpga_reg_wire.h). Used by regpoke, regpeek and
 * the controller's FPGA access, so all of them reach the FPGA one way.
 */
#ifndef FPGA_REG_LINK_H
#define FPGA_REG_LINK_H

#include "spi_xfer_16.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fpga_reg_link {
	int fd;                 /* -1 when closed */
	int is_socket;
};

/* How long a transfer over the socket may wait for the simulator's reply. */
#define FPGA_REG_LINK_REPLY_MS  2000

/* Opens path (e.g. the card root's "/dev/fpga-reg") with open(2) flags
 * (O_RDONLY, O_WRONLY, O_RDWR; close-on-exec is added). 0, or -1 with errno. */
int fpga_reg_link_open(struct fpga_reg_link *link, const char *path, int flags);
/* One transfer, as ioctl(2) would do it: 0, or -1 with errno set to the
 * driver's error (ETIMEDOUT or EIO when the simulator does not answer). */
int fpga_reg_link_xfer(struct fpga_reg_link *link, unsigned long request, struct spi_xfer_16 *xfer);
/* 0, or -1 with errno; closing a closed link is a no-op returning 0. */
int fpga_reg_link_close(struct fpga_reg_link *link);

#ifdef __cplusplus
}
#endif

#endif /* FPGA_REG_LINK_H */
