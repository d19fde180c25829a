/*
 * Register transfers over the simulator's socket (DIR/dev/fpga-reg served by
 * fpgasim): one SOCK_SEQPACKET message per request, one per reply. A pointer
 * cannot cross processes, so the record travels with its data words inline,
 * in a form that is the same for 32-bit and 64-bit peers (little-endian):
 *
 * request   0 u32 request number, in the card's numbering (0xC0102400)
 *           4 u32 priority
 *           8 u16 address word
 *          10 u16 padding (0)
 *          12 u32 size, 0..SPI_XFER_16_MAX_WORDS
 *          16 size x u16 data words (size 1: the record's data)
 * reply     0 i32 result: 0 or a negative error number
 *           4 u16 data: the word read by a one-word read, else the word sent
 *           6 u16 padding (0)
 */
#ifndef FPGA_REG_WIRE_H
#define FPGA_REG_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "spi_xfer_16.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_WIRE_HEADER        16u
#define FPGA_WIRE_MAX_REQUEST   (FPGA_WIRE_HEADER + 2u * SPI_XFER_16_MAX_WORDS)
#define FPGA_WIRE_REPLY         8u

struct fpga_wire_request {
	uint32_t request;               /* card numbering */
	uint32_t priority;
	uint16_t addr;
	uint32_t size;
	const uint8_t *words;           /* size little-endian words, inside the message */
};

/* Request number on the wire for one the local caller issued, and back. */
uint32_t fpga_wire_request_to_card(unsigned long request);
unsigned int fpga_wire_request_to_host(uint32_t request);

/* Builds a request; 0 with the message length in *len, or a negative error:
 * -ENOMEM for a size the driver would refuse to buffer (0 is allowed and
 * carries no words, so that the far side refuses it), -EFAULT for a missing
 * word list, -EMSGSIZE when out is too small. */
int fpga_wire_encode_request(uint8_t *out, size_t cap, unsigned long request,
			     const struct spi_xfer_16 *xfer, size_t *len);
/* Checks and splits a received request: 0, -ENOMEM for a size beyond the
 * bound, -EFAULT for a message whose length does not match its size. */
int fpga_wire_decode_request(const uint8_t *msg, size_t len, struct fpga_wire_request *req);
uint16_t fpga_wire_word(const struct fpga_wire_request *req, uint32_t index);

void fpga_wire_encode_reply(uint8_t out[FPGA_WIRE_REPLY], int32_t result, uint16_t data);
/* 0 or -EIO for a reply of the wrong length. */
int fpga_wire_decode_reply(const uint8_t *msg, size_t len, int32_t *result, uint16_t *data);

#ifdef __cplusplus
}
#endif

#endif /* FPGA_REG_WIRE_H */
