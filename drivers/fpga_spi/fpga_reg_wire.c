/* Register transfers over the simulator's socket; see fpga_reg_wire.h. */
#include "fpga_reg_wire.h"

#include <errno.h>

/* Converts register transfers to and from byte messages, building each field byte by byte so that
   neither host byte order nor struct padding matters. The encoder and decoder of a request apply
   the same size limit and the same length formula, header plus two bytes per word. */
static void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v)
{
	put16(p, (uint16_t)v);
	put16(p + 2, (uint16_t)(v >> 16));
}

static uint16_t get16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t get32(const uint8_t *p)
{
	/* The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more
	   would overflow. */
	return (uint32_t)get16(p) | ((uint32_t)get16(p + 2) << 16);
}

uint32_t fpga_wire_request_to_card(unsigned long request)
{
	return request == SPI_XFER_16_REQ ? SPI_XFER_16_REQ_CARD : (uint32_t)request;
}

unsigned int fpga_wire_request_to_host(uint32_t request)
{
	return request == SPI_XFER_16_REQ_CARD ? (unsigned int)SPI_XFER_16_REQ : request;
}

int fpga_wire_encode_request(uint8_t *out, size_t cap, unsigned long request,
			     const struct spi_xfer_16 *xfer, size_t *len)
{
	uint32_t size = xfer->data.size;
	size_t need;
	uint32_t i;

	/* Checked before the length is computed, so a huge size cannot wrap it. A size of 3 needs 16 +
	   6 = 22 bytes. */
	if (size > SPI_XFER_16_MAX_WORDS)
		return -ENOMEM;
	if (size > 1 && xfer->data.u.p_data == NULL)
		return -EFAULT;
	need = FPGA_WIRE_HEADER + 2u * size;
	if (cap < need)
		return -EMSGSIZE;
	put32(out, fpga_wire_request_to_card(request));
	put32(out + 4, xfer->priority);
	put16(out + 8, xfer->addr);
	put16(out + 10, 0);
	put32(out + 12, size);
	if (size == 1)
		put16(out + FPGA_WIRE_HEADER, xfer->data.u.data);
	for (i = 0; size > 1 && i < size; i++)
		put16(out + FPGA_WIRE_HEADER + 2u * i, xfer->data.u.p_data[i]);
	*len = need;
	return 0;
}

int fpga_wire_decode_request(const uint8_t *msg, size_t len, struct fpga_wire_request *req)
{
	if (len < FPGA_WIRE_HEADER)
		return -EFAULT;
	req->request = get32(msg);
	req->priority = get32(msg + 4);
	req->addr = get16(msg + 8);
	req->size = get32(msg + 12);
	/* Points into msg rather than copying, so msg must outlive req. */
	req->words = msg + FPGA_WIRE_HEADER;
	if (req->size > SPI_XFER_16_MAX_WORDS)
		return -ENOMEM;
	/* The exact match is what lets fpga_wire_word check the index against size alone. */
	if (len != FPGA_WIRE_HEADER + 2u * (size_t)req->size)
		return -EFAULT;
	return 0;
}

uint16_t fpga_wire_word(const struct fpga_wire_request *req, uint32_t index)
{
	return index < req->size ? get16(req->words + 2u * index) : 0;
}

void fpga_wire_encode_reply(uint8_t out[FPGA_WIRE_REPLY], int32_t result, uint16_t data)
{
	put32(out, (uint32_t)result);
	put16(out + 4, data);
	put16(out + 6, 0);
}

int fpga_wire_decode_reply(const uint8_t *msg, size_t len, int32_t *result, uint16_t *data)
{
	if (len != FPGA_WIRE_REPLY)
		return -EIO;
	*result = (int32_t)get32(msg);
	*data = get16(msg + 4);
	return 0;
}
