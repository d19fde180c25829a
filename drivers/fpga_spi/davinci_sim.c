/* Simulated DaVinci peripherals; see davinci_sim.h. */
#include "davinci_sim.h"

#include <string.h>

#define SPI_BASE        0x01C66800u
/* The window of 0x68 bytes is 26 words, exactly the size of spi[]; widening it means enlarging
   that array too. */
#define SPI_END         (SPI_BASE + 0x68u)
#define SPI_GCR0        0x00u
#define SPI_GCR1        0x04u
#define SPI_DAT1        0x3Cu
#define SPI_BUF         0x40u
#define SPI_FMT0        0x50u
#define PSC_BASE        0x01C41000u
#define PSC_PTCMD       (PSC_BASE + 0x120u)
#define PSC_PTSTAT      (PSC_BASE + 0x128u)
#define PSC_MDSTAT_SPI  (PSC_BASE + 0x800u + 4u * 22u)
#define PSC_MDCTL_SPI   (PSC_BASE + 0xA00u + 4u * 22u)
#define PINMUX1         0x01C40004u

#define BUF_RXEMPTY     (1u << 31)
#define GCR1_ENABLE     (1u << 24)

/* The slave's callback and context are copied, so the struct passed in may go away, but what ctx
   points to must live on. Without a slave, each word sent receives 0. */
void davinci_sim_init(struct davinci_sim *sim, const struct davinci_spi_slave *slave)
{
	memset(sim, 0, sizeof *sim);
	sim->spibuf = BUF_RXEMPTY;
	sim->psc_busy_reads = 2;
	if (slave)
		sim->slave = *slave;
}

/* SPIDAT1 carries data and control together: 0x01020041 sends 0x0041 with format register 1 and
   chip-select field 2. The format's low five bits give the word length. */
static void clock_word(struct davinci_sim *sim, uint32_t dat1)
{
	unsigned int fmt = (dat1 >> 24) & 3u;
	unsigned int bits = sim->spi[(SPI_FMT0 >> 2) + fmt] & 0x1Fu;
	unsigned int cs = (dat1 >> 16) & 3u;
	uint16_t tx = (uint16_t)dat1;
	uint16_t rx = 0;

	if (!(sim->spi[SPI_GCR0 >> 2] & 1u) || !(sim->spi[SPI_GCR1 >> 2] & GCR1_ENABLE)) {
		sim->words_dropped++;
		return;
	}
	if (bits == 0 || bits > 16)
		bits = 16;
	if (bits < 16)
		tx &= (uint16_t)((1u << bits) - 1u);
	if (sim->slave.word)
		rx = sim->slave.word(sim->slave.ctx, tx, bits, cs);
	sim->words_sent++;
	/* rx has only 16 bits, so this also clears BUF_RXEMPTY; an unread earlier word is overwritten. */
	sim->spibuf = rx;       /* receive buffer full, transmit buffer free */
}

static spi_u32 sim_read(void *ctx, spi_u32 phys)
{
	struct davinci_sim *sim = (struct davinci_sim *)ctx;

	if (phys >= SPI_BASE && phys < SPI_END) {
		uint32_t off = phys - SPI_BASE;

		if (off == SPI_BUF) {
			uint32_t v = sim->spibuf;

			sim->spibuf |= BUF_RXEMPTY;     /* the read takes the word */
			return v;
		}
		return sim->spi[off >> 2];
	}
	if (phys == PSC_PTSTAT) {
		/* With the initial setting of 2, two reads show the transition and the third returns 0. */
		if (sim->psc_busy_left > 0) {
			sim->psc_busy_left--;
			return 1;
		}
		return 0;
	}
	if (phys == PSC_MDCTL_SPI)
		return sim->mdctl_spi;
	if (phys == PSC_MDSTAT_SPI)
		return sim->mdstat_spi;
	if (phys == PINMUX1)
		return sim->pinmux1;
	return 0;
}

static void sim_write(void *ctx, spi_u32 phys, spi_u32 value)
{
	struct davinci_sim *sim = (struct davinci_sim *)ctx;

	if (phys >= SPI_BASE && phys < SPI_END) {
		uint32_t off = phys - SPI_BASE;

		if (off == SPI_BUF)
			return;
		sim->spi[off >> 2] = value;
		/* Clearing bit 0 of GCR0 discards a received word that was not yet read. */
		if (off == SPI_GCR0 && !(value & 1u))
			sim->spibuf = BUF_RXEMPTY;
		if (off == SPI_DAT1)
			clock_word(sim, value);
		return;
	}
	if (phys == PSC_MDCTL_SPI) {
		sim->mdctl_spi = value;
	} else if (phys == PSC_PTCMD && (value & 1u)) {
		/* Writing MDCTL alone changes no state; the module moves only on this command. */
		sim->mdstat_spi = sim->mdctl_spi & 0x1Fu;
		sim->psc_busy_left = sim->psc_busy_reads;
	} else if (phys == PINMUX1) {
		sim->pinmux1 = value;
	}
}

struct kapi_user_bus davinci_sim_bus(struct davinci_sim *sim)
{
	struct kapi_user_bus bus;

	/* The bus keeps a pointer to sim, which must outlive its use. */
	bus.read = sim_read;
	bus.write = sim_write;
	bus.ctx = sim;
	return bus;
}
