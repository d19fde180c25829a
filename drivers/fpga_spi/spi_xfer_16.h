/*
 * Register transfer record of /dev/fpga-reg and its request numbers, shared
 * by the spibridge driver, its user-space backing, the simulator and every
 * user program (C and C++, kernel and user space).
 *
 * The layout is spelled out field by field so that it does not depend on a
 * compiler's bitfield order. On the card (32-bit ARM) the record is 16 bytes
 * and the request is 0xC0102400. On a 64-bit host the pointer of the data
 * union needs 8 bytes at an 8-byte boundary: the union moves to offset 16,
 * the record is 24 bytes and the request number, which carries the size,
 * becomes 0xC0182400. Both forms are pinned below.
 */
#ifndef SPI_XFER_16_H
#define SPI_XFER_16_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
typedef u16 spi_u16;
typedef u32 spi_u32;
#else
#include <stddef.h>
#include <stdint.h>
typedef uint16_t spi_u16;
typedef uint32_t spi_u32;
#endif

/* Address word (spi_xfer_16_addr), sent unchanged as the frame's first word. */
#define SPI_XFER_ADDR_MASK      0x1FFFu         /* addr: FPGA register number */
#define SPI_XFER_AUTO_INC       (1u << 13)      /* advance addr after each data word */
#define SPI_XFER_RD_WR          (1u << 14)      /* 1: read */
#define SPI_XFER_RESERVED       (1u << 15)

#define SPI_XFER_ADDR_WORD(addr, auto_inc, rd_wr)                          \
	((spi_u16)(((addr) & SPI_XFER_ADDR_MASK) |                         \
		   ((auto_inc) ? SPI_XFER_AUTO_INC : 0u) |                  \
		   ((rd_wr) ? SPI_XFER_RD_WR : 0u)))

/* Largest transfer the driver accepts: one pass over every register. */
#define SPI_XFER_16_MAX_WORDS   8192u

struct spi_xfer_data {
	spi_u32 size;           /* number of 16-bit data words */
	union {
		spi_u16 data;   /* size 1: the word itself (and the word read) */
		spi_u16 *p_data;/* size > 1: the caller's words */
	} u;
};

struct spi_xfer_16 {
	spi_u32 priority;       /* not used by the driver */
	spi_u16 addr;           /* address word, see SPI_XFER_ADDR_WORD */
	spi_u16 pad;
	struct spi_xfer_data data;
};

/* Request numbers: read-write direction, type '$', number 0, record size. */
#define SPI_XFER_IOC_TYPE       0x24u
#define SPI_XFER_IOC_RW(nr, size)                                          \
	((3u << 30) | (((spi_u32)(size) & 0x3FFFu) << 16) |                \
	 (SPI_XFER_IOC_TYPE << 8) | (spi_u32)(nr))
#define SPI_XFER_16_REQ         SPI_XFER_IOC_RW(0, sizeof(struct spi_xfer_16))
#define SPI_XFER_16_REQ_CARD    0xC0102400u     /* the request on the card */
#define SPI_XFER_IOC_TYPE_OF(cmd) (((cmd) >> 8) & 0xFFu)

#if defined(__cplusplus)
#define SPI_XFER_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SPI_XFER_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, priority) == 0, "priority at 0");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, addr) == 4, "address word at 4");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, data) == 8, "data at 8");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, data.size) == 8, "size at 8");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, data.u.data) ==
		offsetof(struct spi_xfer_16, data.u.p_data), "data shares p_data");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
/* The card's form. */
SPI_XFER_ASSERT(sizeof(struct spi_xfer_16) == 16, "card record is 16 bytes");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, data.u) == 12, "union at 12");
SPI_XFER_ASSERT(SPI_XFER_16_REQ == SPI_XFER_16_REQ_CARD, "card request number");
SPI_XFER_ASSERT(SPI_XFER_IOC_RW(0, 16) == 0xC0102400u, "request encoding");
#elif defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
/* The 64-bit host form. */
SPI_XFER_ASSERT(sizeof(struct spi_xfer_16) == 24, "host record is 24 bytes");
SPI_XFER_ASSERT(offsetof(struct spi_xfer_16, data.u) == 16, "union at 16");
SPI_XFER_ASSERT(SPI_XFER_16_REQ == 0xC0182400u, "host request number");
#endif

#endif /* SPI_XFER_16_H */
