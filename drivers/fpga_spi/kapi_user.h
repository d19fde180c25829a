/*
 * User-space backing of the kernel API (see kapi.h): types, and the controls
 * that tests and the simulator use to drive the driver from outside.
 *
 * Register accesses go to a bus that the user installs (the simulated DaVinci
 * peripherals of davinci_sim.h, or a test's scripted fake). Not thread-safe
 * apart from the semaphores: one thread loads, opens and unloads.
 */
#ifndef KAPI_USER_H
#define KAPI_USER_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>

#include "spi_xfer_16.h"

#ifdef __cplusplus
extern "C" {
#endif

#define __user
#define __iomem
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

typedef unsigned int kapi_devt_t;

typedef struct kapi_sem {
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	int count;
	int initd;
} kapi_sem_t;

struct kapi_fops;

typedef struct kapi_cdev {
	const struct kapi_fops *fops;
	kapi_devt_t dev;
	unsigned int count;
	int added;
} kapi_cdev_t;

typedef struct kapi_class kapi_class_t;

typedef struct kapi_file {
	kapi_cdev_t *cdev;
	int seekable;
} kapi_file_t;

/* The register bus: physical address in, 32-bit value out. */
struct kapi_user_bus {
	spi_u32 (*read)(void *ctx, spi_u32 phys);
	void (*write)(void *ctx, spi_u32 phys, spi_u32 value);
	void *ctx;
};
void kapi_user_set_bus(const struct kapi_user_bus *bus);  /* null: none */

/* Device files as user programs see them. */
int kapi_user_open(const char *name, kapi_file_t *file);   /* 0 or -ENODEV */
long kapi_user_ioctl(kapi_file_t *file, unsigned int cmd, unsigned long arg);
long kapi_user_write(kapi_file_t *file, const void *buf, size_t count);
long kapi_user_llseek(kapi_file_t *file, long offset);
void kapi_user_close(kapi_file_t *file);
/* Mode of a created device node, -1 if there is none of that name. */
int kapi_user_device_mode(const char *name);

/* Fault injection: the nth fallible call from now (1 = the next) fails; 0: none.
 * Fallible calls: device numbers, region, mapping, cdev add, class, device,
 * allocation. */
void kapi_user_fail_nth(int n);
int kapi_user_failed(void);         /* whether the injected fault fired */
/* Resources currently held (numbers, regions, mappings, cdevs, classes,
 * devices, allocations); 0 after a clean unload. */
int kapi_user_resources(void);
/* Semaphores currently taken (downs minus ups). */
int kapi_user_sems_taken(void);
/* The next semaphore wait ends as if by a signal. */
void kapi_user_interrupt_next_wait(void);

/* User memory rules: with a readable range set, copies outside it fault; a
 * read-only range faults writes and copies to it. Both off by default. */
void kapi_user_set_readable(const void *base, size_t len);
void kapi_user_set_readonly(const void *base, size_t len);
void kapi_user_clear_memory_rules(void);

/* Driver log lines, "<level>text", kept in order (the oldest are dropped). */
const char *kapi_user_log(void);
void kapi_user_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* KAPI_USER_H */
