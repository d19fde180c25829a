/*
 * Kernel API (kapi.h) on a real Linux kernel: the module glue of spibridge.
 * Calls that changed between 2.6 and today sit behind version checks.
 */
#include "kapi.h"

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/slab.h>
#include <linux/capability.h>
#include <linux/err.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
#include <linux/uaccess.h>
#else
#include <asm/uaccess.h>
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 0, 0)
#include <linux/sched.h>        /* capable() */
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
#include <linux/stdarg.h>
#else
#include <stdarg.h>
#endif

/* Forwards the driver's narrow API to the running kernel, choosing between call forms by kernel
   version. File operations arrive at trampolines here, which find the driver's own table through
   the kapi_cdev_t that open stores in the file's private_data. Loading and unloading the module
   simply run the driver's two entry points. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("FPGA access over the DaVinci SPI controller");

void __iomem *kapi_ioremap(unsigned long phys, unsigned long size)
{
	return ioremap(phys, size);
}

void kapi_iounmap(void __iomem *addr)
{
	if (addr)
		iounmap(addr);
}

spi_u32 kapi_readl(const volatile void __iomem *addr)
{
	return readl(addr);
}

void kapi_writel(spi_u32 value, volatile void __iomem *addr)
{
	writel(value, addr);
}

void kapi_cpu_relax(void)
{
	cpu_relax();
}

void *kapi_request_region(unsigned long phys, unsigned long size, const char *name)
{
	return request_mem_region(phys, size, name);
}

void kapi_release_region(unsigned long phys, unsigned long size)
{
	release_mem_region(phys, size);
}

unsigned long kapi_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n);
}

unsigned long kapi_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n);
}

int kapi_access_writable(void __user *ptr, unsigned long n)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
	return access_ok(ptr, n);
#else
	return access_ok(VERIFY_WRITE, ptr, n);
#endif
}

void kapi_sem_init(kapi_sem_t *sem, int count)
{
	sema_init(sem, count);
}

int kapi_sem_down_interruptible(kapi_sem_t *sem)
{
	/* Whatever nonzero code the kernel gives for an interrupted wait, the driver sees the one
	   value kapi.h promises. */
	return down_interruptible(sem) ? -ERESTARTSYS : 0;
}

void kapi_sem_up(kapi_sem_t *sem)
{
	up(sem);
}

void *kapi_alloc(size_t size)
{
	/* GFP_KERNEL may sleep, so this must not be called from atomic context. */
	return kmalloc(size, GFP_KERNEL);
}

void kapi_free(void *ptr)
{
	kfree(ptr);
}

int kapi_chrdev_alloc(kapi_devt_t *first, unsigned int count, const char *name)
{
	return alloc_chrdev_region(first, 0, count, name);
}

void kapi_chrdev_free(kapi_devt_t first, unsigned int count)
{
	unregister_chrdev_region(first, count);
}

kapi_devt_t kapi_devt_next(kapi_devt_t first, unsigned int offset)
{
	/* Rebuilt through MKDEV because the split between major and minor bits belongs to the kernel. */
	return MKDEV(MAJOR(first), MINOR(first) + offset);
}

/* --- file operations: trampolines into the driver -------------------- */

static int kapi_fop_open(struct inode *inode, struct file *file)
{
	/* Works because the struct cdev is embedded in kapi_cdev_t, so its address leads back to the
	   wrapper. */
	kapi_cdev_t *kc = container_of(inode->i_cdev, kapi_cdev_t, cdev);

	/* Raw register access is as strong as root. */
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	/* Set before the driver's open runs, since kapi_file_cdev, ioctl and write all read it from
	   here. */
	file->private_data = kc;
	return kc->kops->open ? kc->kops->open(file, kc) : 0;
}

static long kapi_fop_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	kapi_cdev_t *kc = file->private_data;

	return kc->kops->ioctl(file, cmd, arg);
}

static ssize_t kapi_fop_write(struct file *file, const char __user *buf, size_t count,
			      loff_t *pos)
{
	kapi_cdev_t *kc = file->private_data;

	(void)pos;
	return kc->kops->write(file, buf, count);
}

/* Keeps the kops pointer and hands the kernel addresses inside kc, so both must stay in place for
   as long as the device is registered. */
void kapi_cdev_init(kapi_cdev_t *kc, const struct kapi_fops *kops)
{
	memset(kc, 0, sizeof *kc);
	kc->kops = kops;
	kc->fops.owner = THIS_MODULE;
	kc->fops.open = kapi_fop_open;
	/* Installed only when the driver supplies the operation, which is why the trampolines call
	   through kops without a null check. An operation left out is refused by the kernel itself. */
	if (kops->ioctl)
		kc->fops.unlocked_ioctl = kapi_fop_ioctl;
	if (kops->write)
		kc->fops.write = kapi_fop_write;
	cdev_init(&kc->cdev, &kc->fops);
	/* Follows cdev_init, which zeroes the struct cdev and would wipe an owner set earlier. */
	kc->cdev.owner = THIS_MODULE;
}

int kapi_cdev_add(kapi_cdev_t *kc, kapi_devt_t dev, unsigned int count)
{
	return cdev_add(&kc->cdev, dev, count);
}

void kapi_cdev_del(kapi_cdev_t *kc)
{
	cdev_del(&kc->cdev);
}

kapi_cdev_t *kapi_file_cdev(kapi_file_t *file)
{
	return file->private_data;
}

void kapi_file_nonseekable(kapi_file_t *file)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
	/* Removes the file's ability to seek, so a later lseek fails with ESPIPE. */
	nonseekable_open(file->f_path.dentry->d_inode, file);
#else
	nonseekable_open(file->f_dentry->d_inode, file);
#endif
}

/* --- classes and device nodes ---------------------------------------- */

/* Nodes are root's alone: 0600. (Before 2.6.32 the mode is udev's to set.) */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
static char *kapi_devnode(const struct device *dev, umode_t *mode)
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(3, 3, 0)
static char *kapi_devnode(struct device *dev, umode_t *mode)
#else
static char *kapi_devnode(struct device *dev, mode_t *mode)
#endif
{
	(void)dev;
	/* The kernel also asks for a node name without wanting a mode, and then passes null. */
	if (mode)
		*mode = 0600;
	/* Null keeps the default node name; only the mode is changed. */
	return NULL;
}

int kapi_class_create(kapi_class_t **cls, const char *name)
{
	struct class *c;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	c = class_create(name);
#else
	c = class_create(THIS_MODULE, name);
#endif
	/* Failure comes back as an error number encoded in the pointer, not as null, so a null test
	   would miss it. */
	if (IS_ERR(c))
		return PTR_ERR(c);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
	/* Set before the class is handed out, so devices created in it afterwards get the mode. */
	c->devnode = kapi_devnode;
#endif
	*cls = c;
	return 0;
}

void kapi_class_destroy(kapi_class_t *cls)
{
	if (cls)
		class_destroy(cls);
}

int kapi_device_create(kapi_class_t *cls, kapi_devt_t dev, const char *name)
{
	struct device *d;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 27)
	/* The name goes through "%s" so that a percent sign in it is not taken as a format. */
	d = device_create(cls, NULL, dev, NULL, "%s", name);
#else
	d = device_create(cls, NULL, dev, "%s", name);
#endif
	return IS_ERR(d) ? PTR_ERR(d) : 0;
}

void kapi_device_destroy(kapi_class_t *cls, kapi_devt_t dev)
{
	if (cls)
		device_destroy(cls, dev);
}

void kapi_log(int level, const char *fmt, ...)
{
	/* Longer messages are cut to 159 characters by vsnprintf. */
	char line[160];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
	/* printk reads the level from the start of the formatted text: level 3 becomes the
	   start-of-header byte and '3' here, and "<3>" in the older form below. */
	printk(KERN_SOH "%c%s", '0' + level, line);
#else
	printk("<%c>%s", '0' + level, line);
#endif
}

/* --- module entry ---------------------------------------------------- */

static int __init kapi_module_init(void)
{
	/* A negative result makes the module load fail, and kapi_module_exit is then not run, so the
	   driver's load has to undo its own partial work. */
	return spibridge_load();
}

static void __exit kapi_module_exit(void)
{
	spibridge_unload();
}

module_init(kapi_module_init);
module_exit(kapi_module_exit);
