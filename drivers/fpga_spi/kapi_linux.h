/* Types of the kernel API (kapi.h) in the real module. */
#ifndef KAPI_LINUX_H
#define KAPI_LINUX_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif

#include "spi_xfer_16.h"

struct kapi_fops;

typedef dev_t kapi_devt_t;
typedef struct semaphore kapi_sem_t;
typedef struct file kapi_file_t;
typedef struct class kapi_class_t;

typedef struct kapi_cdev {
	struct cdev cdev;
	struct file_operations fops;    /* trampolines into the driver's kapi_fops */
	const struct kapi_fops *kops;
} kapi_cdev_t;

#endif /* KAPI_LINUX_H */
