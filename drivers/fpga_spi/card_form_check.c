/*
 * Built for the card's 32-bit ARM and run under qemu-arm (by checks.sh, and
 * by the cross build's tests): the card's form of the transfer record, byte
 * by byte as a user program on the card lays it out, through the driver in
 * its user-space backing.
 */
#include <stdio.h>
#include <string.h>

#include "davinci_sim.h"
#include "kapi.h"
#include "spi_xfer_16.h"

SPI_XFER_ASSERT(sizeof(void *) == 4, "built for a 32-bit target");

static uint16_t s_regs[0x2000];
static int s_in_frame;
static uint16_t s_reg;
static int s_read;

static uint16_t slave_word(void *ctx, uint16_t tx, unsigned int bits, unsigned int cs)
{
	uint16_t out = 0;

	(void)ctx;
	(void)bits;
	if (cs != 2) {
		s_in_frame = 0;
		return 0;
	}
	if (!s_in_frame) {
		s_in_frame = 1;
		s_reg = tx & 0x1FFF;
		s_read = (tx >> 14) & 1;
		return 0;
	}
	if (s_read)
		out = s_regs[s_reg];
	else
		s_regs[s_reg] = tx;
	s_reg = (s_reg + 1) & 0x1FFF;
	return out;
}

static long xfer_bytes(kapi_file_t *file, unsigned char rec[16])
{
	return kapi_user_ioctl(file, 0xC0102400u, (unsigned long)rec);
}

int main(void)
{
	struct davinci_spi_slave slave = { slave_word, NULL };
	struct davinci_sim sim;
	struct kapi_user_bus bus;
	kapi_file_t file;
	/* priority 0; address word 0x3231 (0x1231, auto_inc); size 1; data 0x8001 */
	unsigned char wr[16] = { 0, 0, 0, 0, 0x31, 0x32, 0, 0, 1, 0, 0, 0, 0x01, 0x80, 0, 0 };
	unsigned char rd[16] = { 0, 0, 0, 0, 0x31, 0x72, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 };
	long ret;

	davinci_sim_init(&sim, &slave);
	bus = davinci_sim_bus(&sim);
	kapi_user_set_bus(&bus);
	if (spibridge_load() != 0 || kapi_user_open("fpga-reg", &file) != 0) {
		fprintf(stderr, "card form: driver did not load\n");
		return 1;
	}
	ret = xfer_bytes(&file, wr);
	if (ret != 0 || s_regs[0x1231] != 0x8001) {
		fprintf(stderr, "card form: write failed (%ld)\n", ret);
		return 1;
	}
	ret = xfer_bytes(&file, rd);
	if (ret != 0 || rd[12] != 0x01 || rd[13] != 0x80 || rd[4] != 0x31 || rd[5] != 0x72 ||
	    rd[8] != 1) {
		fprintf(stderr, "card form: read failed (%ld)\n", ret);
		return 1;
	}
	if (kapi_user_ioctl(&file, 0xC0182400u, (unsigned long)rd) != -EINVAL) {
		fprintf(stderr, "card form: the host request number was taken\n");
		return 1;
	}
	kapi_user_close(&file);
	spibridge_unload();
	printf("card form: 16-byte record and request 0xC0102400 pass the driver\n");
	return 0;
}
