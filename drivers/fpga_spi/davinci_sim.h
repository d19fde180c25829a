/*
 * Simulated DaVinci (DM644x) peripherals for the user-space kernel backing:
 * the SPI controller, the power and sleep controller and pin multiplexing
 * register 1, reached through kapi_user_set_bus(). A transmitted SPI word is
 * clocked into a slave (the simulated FPGA, or a test's recorder) which
 * answers the word received in the same clocks.
 */
#ifndef DAVINCI_SIM_H
#define DAVINCI_SIM_H

#include <stdint.h>

#include "kapi_user.h"

#ifdef __cplusplus
extern "C" {
#endif

struct davinci_spi_slave {
	/* One word on the wire: bits is its length (8 or 16), cs the SPIDAT1
	 * chip-select field (2: chip select 0 active; 3: none). */
	uint16_t (*word)(void *ctx, uint16_t tx, unsigned int bits, unsigned int cs);
	void *ctx;
};

struct davinci_sim {
	uint32_t spi[26];               /* register window, by word */
	uint32_t spibuf;                /* status and last received word */
	uint32_t mdctl_spi;             /* PSC module control of the SPI module */
	uint32_t mdstat_spi;            /* state the PSC moved the module to */
	uint32_t pinmux1;
	unsigned int psc_busy_left;     /* status reads still showing a transition */
	unsigned int psc_busy_reads;    /* reads each transition takes */
	unsigned long words_sent;       /* words clocked out */
	unsigned long words_dropped;    /* SPIDAT1 writes while not enabled */
	struct davinci_spi_slave slave;
};

void davinci_sim_init(struct davinci_sim *sim, const struct davinci_spi_slave *slave);
/* The bus to hand to kapi_user_set_bus(). */
struct kapi_user_bus davinci_sim_bus(struct davinci_sim *sim);

#ifdef __cplusplus
}
#endif

#endif /* DAVINCI_SIM_H */
