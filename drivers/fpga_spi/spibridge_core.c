/*
 * spibridge: the FPGA on the DaVinci (DM644x) SPI controller.
 *
 * /dev/fpga-reg  framed register transfers (one request per frame)
 * /dev/fpga-load the FPGA's configuration image, 8 bits a word, no chip select
 *
 * The controller is polled; every poll is bounded and ends in -EIO, so a
 * controller that stops answering cannot hang a caller inside the kernel.
 * Written against kapi.h only, so that the same code runs in the module and
 * in the user-space simulation.
 */
#include "kapi.h"
#include "spi_xfer_16.h"

/* --- register map ---------------------------------------------------- */

#define SPI_PHYS                0x01C66800UL
#define SPI_WINDOW_SIZE         0x68UL
#define PSC_PHYS                0x01C41000UL
#define PSC_WINDOW_SIZE         0x1000UL
#define PSC_PTCMD               0x120
#define PSC_PTSTAT              0x128
/* Byte offset of a module's control register, four bytes per module: module 22 sits at 0xA00 + 88
   = 0xA58. */
#define PSC_MDCTL(n)            (0xA00 + 4 * (n))
#define PSC_MODULE_SPI          22
#define PSC_GO_BUSY             0x3u
#define PSC_SYNC_RESET          1u
#define PSC_ENABLE              3u
#define PINMUX_PHYS             0x01C40000UL
#define PINMUX_WINDOW_SIZE      8UL
#define PINMUX1                 4
#define PINMUX1_SPI             0x100u

/* Laid over the mapped window, so field order and width are the register map. The RES fields hold
   later registers at their offsets; the asserts below stop the build if one moves. */
typedef struct {
	spi_u32 SPIGCR0;        /* 0x00 reset: 0 held, 1 running */
	spi_u32 SPIGCR1;        /* 0x04 mode and enable */
	spi_u32 SPIINT;         /* 0x08 */
	spi_u32 SPILVL;         /* 0x0C */
	spi_u32 SPIFLG;         /* 0x10 */
	spi_u32 SPIPC0;         /* 0x14 pin functions */
	spi_u32 RES0;           /* 0x18 */
	spi_u32 SPIPC2;         /* 0x1C */
	spi_u32 RES1[7];        /* 0x20-0x3B */
	spi_u32 SPIDAT1;        /* 0x3C transmit word and control */
	spi_u32 SPIBUF;         /* 0x40 receive word and status */
	spi_u32 SPIEMU;         /* 0x44 */
	spi_u32 SPIDELAY;       /* 0x48 */
	spi_u32 SPIDEF;         /* 0x4C */
	spi_u32 SPIFMT[4];      /* 0x50-0x5C */
	spi_u32 INTVEC0;        /* 0x60 */
	spi_u32 INTVEC1;        /* 0x64 */
} spi_reg_t;

SPI_XFER_ASSERT(sizeof(spi_reg_t) == SPI_WINDOW_SIZE, "register window is 0x68 bytes");
SPI_XFER_ASSERT(offsetof(spi_reg_t, SPIDAT1) == 0x3C, "SPIDAT1 at 0x3C");
SPI_XFER_ASSERT(offsetof(spi_reg_t, SPIFMT) == 0x50, "SPIFMT0 at 0x50");

#define SPIBUF_RXEMPTY          (1u << 31)
#define SPIBUF_TXFULL           (1u << 29)
#define SPIDAT1_HOLD            (1u << 28)
#define SPIDAT1_FMT1            (1u << 24)
#define SPIDAT1_CS0_ACTIVE      (2u << 16)
#define SPIDAT1_CS_NONE         (3u << 16)
/* The upper half of SPIDAT1 is control and the low 16 bits are data, so a word is sent by OR-ing
   it in: a read of register 5 has address word 0x4005 and is written as 0x10024005. */
#define SPIDAT1_REG_WORD        (SPIDAT1_HOLD | SPIDAT1_CS0_ACTIVE)            /* 0x10020000 */
#define SPIDAT1_FRAME_END       (SPIDAT1_HOLD | SPIDAT1_CS_NONE)               /* 0x10030000 */
#define SPIDAT1_LOAD_BYTE       (SPIDAT1_FMT1 | SPIDAT1_CS_NONE)               /* 0x01030000 */

/* Status reads before a wait gives up. Far beyond any word time (a 16-bit word
 * at the slowest prescale takes well under 100 reads). */
#define POLL_LIMIT              100000

/* --- state ----------------------------------------------------------- */

struct fpga_dev {
	kapi_class_t *dev_class;
	/* Embedded rather than pointed to: the file operations get from the cdev back to its fpga_dev
	   with kapi_container_of. */
	kapi_cdev_t cdev;
	kapi_sem_t sem;                 /* serialises the device's operations */
	spi_reg_t __iomem *spi_reg;
};

/* One entry of dev_list. init with a null spi_reg only reports how many minors it needs; with the
   mapped registers it creates the device and returns the minors used, or a negative error. */
struct dev_def {
	unsigned int minor;
	int (*init)(kapi_devt_t dev_num, spi_reg_t __iomem *spi_reg);
	void (*exit)(kapi_devt_t dev_num);
};

static struct fpga_dev fpga_reg_dev;
static struct fpga_dev fpga_load_dev;
static void *spi_port;                  /* reserved window; null when not reserved */
static spi_reg_t __iomem *spi_regs;     /* the window, mapped */
/* Result of the counting pass in spibridge_load, kept because freeing the numbers needs the same
   count. */
static unsigned int num_dev;
static kapi_devt_t dev_num;

/* --- controller ------------------------------------------------------ */

static int wait_tx_ready(spi_reg_t __iomem *r)
{
	int i;

	/* The limit counts status reads, not time, so the real timeout depends on how long a read and
	   kapi_cpu_relax take. */
	for (i = 0; i < POLL_LIMIT; i++) {
		if (!(kapi_readl(&r->SPIBUF) & SPIBUF_TXFULL))
			return 0;
		kapi_cpu_relax();
	}
	return -EIO;
}

/* Waits until a word has arrived and the transmit register is free again; both bits must be clear
   in the same read. */
static int wait_rx_word(spi_reg_t __iomem *r)
{
	int i;

	for (i = 0; i < POLL_LIMIT; i++) {
		if (!(kapi_readl(&r->SPIBUF) & (SPIBUF_RXEMPTY | SPIBUF_TXFULL)))
			return 0;
		kapi_cpu_relax();
	}
	return -EIO;
}

/* Writes nothing when the wait times out, so a word the controller has not yet taken is not
   overwritten. */
static int send_word(spi_reg_t __iomem *r, spi_u32 value)
{
	if (wait_tx_ready(r) != 0)
		return -EIO;
	kapi_writel(value, &r->SPIDAT1);
	return 0;
}

/* The power controller is addressed through a char pointer because the PSC offsets are in bytes; a
   spi_u32 pointer would scale them by four. */
static int psc_wait(char __iomem *psc)
{
	int i;

	for (i = 0; i < POLL_LIMIT; i++) {
		if (!(kapi_readl(psc + PSC_PTSTAT) & PSC_GO_BUSY))
			return 0;
		kapi_cpu_relax();
	}
	return -EIO;
}

/* The MDCTL write only requests the state; the PTCMD write starts the transition, which must
   finish before another one is requested. */
static int psc_set_state(char __iomem *psc, spi_u32 state)
{
	kapi_writel(state, psc + PSC_MDCTL(PSC_MODULE_SPI));
	kapi_writel(1, psc + PSC_PTCMD);
	return psc_wait(psc);
}

static int power_up_and_route(void)
{
	char __iomem *psc;
	char __iomem *pinmux;
	/* Preset for the jump taken when the second mapping fails, before ret is assigned again. */
	int ret = -ENOMEM;

	psc = (char __iomem *)kapi_ioremap(PSC_PHYS, PSC_WINDOW_SIZE);
	if (psc == NULL)
		return -ENOMEM;
	pinmux = (char __iomem *)kapi_ioremap(PINMUX_PHYS, PINMUX_WINDOW_SIZE);
	if (pinmux == NULL)
		goto err_unmap_psc;

	/* A transition already under way has to end first. Then the module goes through reset to
	   enabled, each step running only if the one before succeeded. */
	ret = psc_wait(psc);
	if (ret == 0)
		ret = psc_set_state(psc, PSC_SYNC_RESET);
	if (ret == 0)
		ret = psc_set_state(psc, PSC_ENABLE);
	if (ret != 0) {
		kapi_log(KAPI_LOG_ERR, "spi: power controller does not respond\n");
		goto err_unmap_pinmux;
	}
	/* Read-modify-write, so the routing of other pins stays as it was. Success then runs on
	   through the labels with ret 0, as both mappings are needed only here. */
	kapi_writel(kapi_readl(pinmux + PINMUX1) | PINMUX1_SPI, pinmux + PINMUX1);

err_unmap_pinmux:
	kapi_iounmap(pinmux);
err_unmap_psc:
	kapi_iounmap(psc);
	return ret;
}

/* Needs the module powered, so power_up_and_route must have succeeded. Writing 0 and then 1 to
   SPIGCR0 puts the controller through reset before it is configured. */
static void spi_setup(spi_reg_t __iomem *r)
{
	kapi_writel(0, &r->SPIGCR0);
	kapi_writel(1, &r->SPIGCR0);
	kapi_writel(3, &r->SPIGCR1);
	kapi_writel(0xE01, &r->SPIPC0);
	kapi_writel(0x20410, &r->SPIFMT[0]);
	kapi_writel(0x20A08, &r->SPIFMT[1]);
	kapi_writel(0, &r->SPIDAT1);
	kapi_writel(0, &r->SPIDELAY);
	kapi_writel(0x20000, &r->SPIDAT1);
	kapi_writel(3, &r->SPIDEF);
	kapi_writel(0, &r->SPIINT);
	kapi_writel(0, &r->SPILVL);
	/* Repeats the 3 written earlier and adds bit 24, last of all, when formats, pins and delays
	   are already in place. */
	kapi_writel(0x1000003, &r->SPIGCR1);
}

/* --- register transfers ---------------------------------------------- */

/* Runs one frame; the semaphore is held. Once the address word is out the
 * frame is always closed, unless the controller stopped taking words. */
static int reg_frame(spi_reg_t __iomem *r, spi_u16 addr_word, const spi_u16 *words,
		     spi_u32 size, spi_u16 *read_word)
{
	/* Direction changes only the waiting and the result; the data words are sent for reads as
	   well, since SPI receives only while it transmits. */
	int rd = (addr_word & SPI_XFER_RD_WR) != 0;
	int ret;
	spi_u32 i;

	ret = send_word(r, SPIDAT1_REG_WORD | addr_word);
	if (ret != 0)
		return ret;
	for (i = 0; i < size && ret == 0; i++) {
		ret = send_word(r, SPIDAT1_REG_WORD | words[i]);
		if (ret == 0 && rd)
			ret = wait_rx_word(r);
	}
	/* Must come before the closing word, whose transfer would bring a new value into SPIBUF.
	   Longer reads leave *read_word untouched. */
	if (ret == 0 && rd && size == 1)
		*read_word = (spi_u16)(kapi_readl(&r->SPIBUF) & 0xFFFFu);
	/* Also sent after a failed data word, so that the chip select is released and the next frame
	   starts afresh. */
	if (send_word(r, SPIDAT1_FRAME_END) != 0)
		ret = -EIO;
	return ret;
}

/* Validates the request, copies everything in, runs one frame under the semaphore and, for a
   one-word read, copies the record back. Returns 0 or a negative error. */
static long fpga_reg_ioctl(kapi_file_t *file, unsigned int cmd, unsigned long arg)
{
	struct fpga_dev *dev = kapi_container_of(kapi_file_cdev(file), struct fpga_dev, cdev);
	struct spi_xfer_16 __user *uxfer = (struct spi_xfer_16 __user *)arg;
	struct spi_xfer_16 xfer;
	spi_u16 one_word;
	spi_u16 *words;
	spi_u16 read_word = 0;
	int rd;
	int ret;

	if (SPI_XFER_IOC_TYPE_OF(cmd) != SPI_XFER_IOC_TYPE)
		return -ENOTTY;
	if (cmd != SPI_XFER_16_REQ)
		return -EINVAL;
	/* Works on a private copy, so the size and address that were checked are the ones used even if
	   the program changes its record meanwhile. */
	if (kapi_copy_from_user(&xfer, uxfer, sizeof xfer) != 0)
		return -EFAULT;
	rd = (xfer.addr & SPI_XFER_RD_WR) != 0;
	/* Tested before the frame goes out, so a read is not performed on the FPGA only to lose its
	   result. */
	if (rd && !kapi_access_writable(uxfer, sizeof xfer))
		return -EFAULT;
	/* Bounded before anything is sized, so size * 2 cannot overflow. */
	if (xfer.data.size == 0 || xfer.data.size > SPI_XFER_16_MAX_WORDS)
		return -ENOMEM;

	/* A single word travels inside the record itself and needs no allocation; out_free recognises
	   this case by the pointer. */
	if (xfer.data.size == 1) {
		one_word = xfer.data.u.data;
		words = &one_word;
	} else {
		/* At most 8192 * 2 = 16384 bytes. Reads take this path too, so p_data must be readable for
		   them as well. */
		words = (spi_u16 *)kapi_alloc(xfer.data.size * sizeof(spi_u16));
		if (words == NULL)
			return -ENOMEM;
		if (kapi_copy_from_user(words, xfer.data.u.p_data,
					xfer.data.size * sizeof(spi_u16)) != 0) {
			ret = -EFAULT;
			goto out_free;
		}
	}

	/* An interrupted wait ends here with nothing sent, and its error code goes back to the caller. */
	ret = kapi_sem_down_interruptible(&dev->sem);
	if (ret != 0)
		goto out_free;
	ret = reg_frame(dev->spi_reg, xfer.addr, words, xfer.data.size, &read_word);
	kapi_sem_up(&dev->sem);

	if (ret == 0 && rd && xfer.data.size == 1) {
		xfer.data.u.data = read_word;
		if (kapi_copy_to_user(uxfer, &xfer, sizeof xfer) != 0)
			ret = -EFAULT;
	}
out_free:
	if (words != &one_word)
		kapi_free(words);
	return ret;
}

/* --- configuration image --------------------------------------------- */

static long fpga_load_write(kapi_file_t *file, const char __user *buf, size_t count)
{
	struct fpga_dev *dev = kapi_container_of(kapi_file_cdev(file), struct fpga_dev, cdev);
	size_t i;
	long ret;

	/* Held for the whole write, so the bytes of two writers cannot interleave within one call. */
	ret = kapi_sem_down_interruptible(&dev->sem);
	if (ret != 0)
		return ret;
	ret = (long)count;
	for (i = 0; i < count; i++) {
		unsigned char byte;

		/* Fetching byte by byte needs no buffer, but a fault midway leaves the earlier bytes
		   already sent. The caller then gets the error, not a partial count. */
		if (kapi_copy_from_user(&byte, buf + i, 1) != 0) {
			ret = -EFAULT;
			break;
		}
		if (send_word(dev->spi_reg, SPIDAT1_LOAD_BYTE | byte) != 0) {
			ret = -EIO;
			break;
		}
	}
	kapi_sem_up(&dev->sem);
	return ret;
}

/* --- devices --------------------------------------------------------- */

static int fpga_open(kapi_file_t *file, kapi_cdev_t *cdev)
{
	(void)cdev;
	kapi_file_nonseekable(file);
	return 0;
}

static const struct kapi_fops fpga_reg_fops = {
	.open = fpga_open,
	.ioctl = fpga_reg_ioctl,
};

static const struct kapi_fops fpga_load_fops = {
	.open = fpga_open,
	.write = fpga_load_write,
};

/* Returns 1, the number of minors used, or a negative error after undoing its own steps; callers
   add the result to their minor count. */
static int fpga_dev_init(struct fpga_dev *dev, const struct kapi_fops *fops, const char *name,
			 kapi_devt_t devt, spi_reg_t __iomem *spi_reg)
{
	int ret;

	dev->dev_class = NULL;
	dev->spi_reg = spi_reg;
	/* Ready before the device can be opened. */
	kapi_sem_init(&dev->sem, 1);
	kapi_cdev_init(&dev->cdev, fops);
	ret = kapi_cdev_add(&dev->cdev, devt, 1);
	if (ret != 0)
		goto err_report;
	ret = kapi_class_create(&dev->dev_class, name);
	if (ret != 0)
		goto err_del_cdev;
	ret = kapi_device_create(dev->dev_class, devt, name);
	if (ret != 0)
		goto err_destroy_class;
	return 1;

err_destroy_class:
	kapi_class_destroy(dev->dev_class);
	dev->dev_class = NULL;
err_del_cdev:
	kapi_cdev_del(&dev->cdev);
err_report:
	kapi_log(KAPI_LOG_NOTICE, "Error %d adding %s\n", ret, name);
	return ret;
}

/* Reverse of fpga_dev_init, and valid only for a device whose init succeeded. */
static void fpga_dev_exit(struct fpga_dev *dev, kapi_devt_t devt)
{
	kapi_device_destroy(dev->dev_class, devt);
	kapi_class_destroy(dev->dev_class);
	dev->dev_class = NULL;
	kapi_cdev_del(&dev->cdev);
}

static int fpga_reg_init(kapi_devt_t devt, spi_reg_t __iomem *spi_reg)
{
	/* Counting pass: report one minor and touch nothing. */
	if (spi_reg == NULL)
		return 1;
	return fpga_dev_init(&fpga_reg_dev, &fpga_reg_fops, "fpga-reg", devt, spi_reg);
}

static void fpga_reg_exit(kapi_devt_t devt)
{
	fpga_dev_exit(&fpga_reg_dev, devt);
}

static int fpga_load_init(kapi_devt_t devt, spi_reg_t __iomem *spi_reg)
{
	if (spi_reg == NULL)
		return 1;
	return fpga_dev_init(&fpga_load_dev, &fpga_load_fops, "fpga-load", devt, spi_reg);
}

static void fpga_load_exit(kapi_devt_t devt)
{
	fpga_dev_exit(&fpga_load_dev, devt);
}

/* List order decides the minors: fpga-reg gets 0 and fpga-load gets 1. The minor fields are filled
   in by spibridge_load, and a null init ends the list. */
static struct dev_def dev_list[] = {
	{ 0, fpga_reg_init, fpga_reg_exit },
	{ 0, fpga_load_init, fpga_load_exit },
	{ 0, NULL, NULL },
};

/* --- module ---------------------------------------------------------- */

static void remove_devices(int created)
{
	/* The decrement in the test turns the count into an index: created = 2 removes entry 1, then
	   entry 0. */
	while (created-- > 0)
		dev_list[created].exit(kapi_devt_next(dev_num, dev_list[created].minor));
}

/* Acquires numbers, region, mapping, power and devices in that order; a failure jumps to the label
   that releases just what is already held. Returns 0 or a negative error. */
int spibridge_load(void)
{
	unsigned int next_minor = 0;
	int created = 0;
	int ret;
	int i;

	num_dev = 0;
	/* First pass, with null registers, because the number range must be allocated before any
	   device can be created. */
	for (i = 0; dev_list[i].init != NULL; i++) {
		ret = dev_list[i].init(0, NULL);
		if (ret < 0)
			return ret;
		num_dev += (unsigned int)ret;
	}
	ret = kapi_chrdev_alloc(&dev_num, num_dev, "fpga");
	if (ret < 0) {
		kapi_log(KAPI_LOG_ERR, "%s: cannot obtain major number\n", "fpga");
		return ret;
	}

	spi_port = kapi_request_region(SPI_PHYS, SPI_WINDOW_SIZE, "spi");
	if (spi_port == NULL) {
		kapi_log(KAPI_LOG_ALERT, "spi: cannot reserve %u\n", (unsigned int)SPI_PHYS);
		ret = -ENODEV;
		goto err_free_numbers;
	}
	spi_regs = (spi_reg_t __iomem *)kapi_ioremap(SPI_PHYS, SPI_WINDOW_SIZE);
	if (spi_regs == NULL) {
		ret = -ENOMEM;
		goto err_release_region;
	}
	ret = power_up_and_route();
	if (ret != 0)
		goto err_unmap;
	spi_setup(spi_regs);

	/* Second pass: each entry starts at the minor after those already used, here 0 and then 1. */
	for (i = 0; dev_list[i].init != NULL; i++) {
		dev_list[i].minor = next_minor;
		ret = dev_list[i].init(kapi_devt_next(dev_num, next_minor), spi_regs);
		if (ret < 0)
			goto err_remove_devices;
		next_minor += (unsigned int)ret;
		created++;
	}
	return 0;

err_remove_devices:
	/* The entry that failed is not in created, since its init has already cleaned up after itself. */
	remove_devices(created);
err_unmap:
	kapi_iounmap(spi_regs);
	spi_regs = NULL;
err_release_region:
	kapi_release_region(SPI_PHYS, SPI_WINDOW_SIZE);
	spi_port = NULL;
err_free_numbers:
	kapi_chrdev_free(dev_num, num_dev);
	return ret;
}

/* Expects a load that returned 0. Devices go first, so that no file operation can be started on
   registers that are no longer mapped. */
void spibridge_unload(void)
{
	int count = 0;

	while (dev_list[count].init != NULL)
		count++;
	remove_devices(count);
	kapi_iounmap(spi_regs);
	spi_regs = NULL;
	if (spi_port != NULL) {
		kapi_release_region(SPI_PHYS, SPI_WINDOW_SIZE);
		spi_port = NULL;
	}
	kapi_chrdev_free(dev_num, num_dev);
}
