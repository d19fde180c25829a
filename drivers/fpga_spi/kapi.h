/*
 * The narrow kernel API that the spibridge driver is written against.
 *
 * Two backings implement it: kapi_linux.c, the real module glue, and
 * kapi_user.c, a user-space backing over a simulated DaVinci SPI controller,
 * power and sleep controller and pin multiplexer (davinci_sim.c). The driver
 * itself (spibridge_core.c) includes nothing of the kernel but this.
 */
#ifndef KAPI_H
#define KAPI_H

#ifdef __KERNEL__
#include "kapi_linux.h"
#else
#include "kapi_user.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define kapi_container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

/* File operations a driver gives for one character device; null: not provided. */
struct kapi_fops {
	int (*open)(kapi_file_t *file, kapi_cdev_t *cdev);
	long (*ioctl)(kapi_file_t *file, unsigned int cmd, unsigned long arg);
	long (*write)(kapi_file_t *file, const char __user *buf, size_t count);
};

/* Log levels, as the kernel numbers them. */
#define KAPI_LOG_ALERT  1
#define KAPI_LOG_ERR    3
#define KAPI_LOG_NOTICE 5

/* Register access. */
void __iomem *kapi_ioremap(unsigned long phys, unsigned long size);
void kapi_iounmap(void __iomem *addr);
spi_u32 kapi_readl(const volatile void __iomem *addr);
void kapi_writel(spi_u32 value, volatile void __iomem *addr);
void kapi_cpu_relax(void);

/* I/O resource tree; null when the region is taken. */
void *kapi_request_region(unsigned long phys, unsigned long size, const char *name);
void kapi_release_region(unsigned long phys, unsigned long size);

/* User memory: both copies return the number of bytes NOT copied. */
unsigned long kapi_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long kapi_copy_to_user(void __user *to, const void *from, unsigned long n);
int kapi_access_writable(void __user *ptr, unsigned long n);

/* Semaphores. */
void kapi_sem_init(kapi_sem_t *sem, int count);
int kapi_sem_down_interruptible(kapi_sem_t *sem);  /* 0 or -ERESTARTSYS */
void kapi_sem_up(kapi_sem_t *sem);

/* Memory. */
void *kapi_alloc(size_t size);
void kapi_free(void *ptr);

/* Device numbers, character devices, classes and devices. */
int kapi_chrdev_alloc(kapi_devt_t *first, unsigned int count, const char *name);
void kapi_chrdev_free(kapi_devt_t first, unsigned int count);
kapi_devt_t kapi_devt_next(kapi_devt_t first, unsigned int offset);
void kapi_cdev_init(kapi_cdev_t *cdev, const struct kapi_fops *fops);
int kapi_cdev_add(kapi_cdev_t *cdev, kapi_devt_t dev, unsigned int count);
void kapi_cdev_del(kapi_cdev_t *cdev);
int kapi_class_create(kapi_class_t **cls, const char *name);
void kapi_class_destroy(kapi_class_t *cls);
int kapi_device_create(kapi_class_t *cls, kapi_devt_t dev, const char *name);
void kapi_device_destroy(kapi_class_t *cls, kapi_devt_t dev);

/* Open files: the character device that was opened, and seeking. */
kapi_cdev_t *kapi_file_cdev(kapi_file_t *file);
void kapi_file_nonseekable(kapi_file_t *file);

void kapi_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The driver's module entry points, called by the backing's load glue. */
int spibridge_load(void);
void spibridge_unload(void);

#ifdef __cplusplus
}
#endif

#endif /* KAPI_H */
