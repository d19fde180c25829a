/* User-space backing of the kernel API; see kapi_user.h. */
#include "kapi.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Imitates the kernel services inside an ordinary process, so the driver can run against a
   simulated register bus. Mappings, regions, classes and devices live in small fixed tables whose
   free slots are marked by a null or zero field, which also lets kapi_user_resources count what is
   still held. Register accesses are turned back into physical addresses and passed to the bus
   callbacks. Test hooks can make a chosen call fail, interrupt a wait or restrict user memory.
   Opening a file goes from device name to device number to the character device covering it. */
#define MAX_MAPS     8
#define MAX_REGIONS  4
#define MAX_DEVICES  8
#define LOG_SIZE     4096
#define SEM_STUCK_SECONDS 10

/* The driver holds a pointer straight into s_classes, so a slot stays in place and live alone says
   whether it is in use. */
struct kapi_class {
	char name[32];
	int live;
};

struct map {
	unsigned long phys;
	unsigned long size;
	char *base;             /* stand-in addresses, never dereferenced */
};

/* A size of 0 marks a free slot. */
struct region {
	unsigned long phys;
	unsigned long size;
};

struct device {
	kapi_class_t *cls;
	kapi_devt_t dev;
	char name[32];
	int mode;
};

/* Only borrows the pointer: the driver owns the kapi_cdev_t and must delete it here before its
   storage goes away. */
struct cdev_entry {
	kapi_cdev_t *cdev;
};

static struct kapi_user_bus s_bus;
static int s_has_bus;
static struct map s_maps[MAX_MAPS];
static struct region s_regions[MAX_REGIONS];
static struct device s_devices[MAX_DEVICES];
static struct cdev_entry s_cdevs[MAX_DEVICES];
static struct kapi_class s_classes[MAX_DEVICES];
static unsigned int s_next_major = 240;
static int s_chrdev_regions;
static int s_allocs;                    /* transfers may run on several threads */
/* Calls left until the failing one; 0 or less means no fault is armed. */
static int s_fail_nth;
static int s_failed;
/* Successful downs minus ups over all semaphores, so it returns to 0 once each one taken is given
   back. */
static int s_sems_taken;
static int s_interrupt_next;
static const char *s_readable_base;
static size_t s_readable_len;
static const char *s_readonly_base;
static size_t s_readonly_len;
static char s_log[LOG_SIZE];
static size_t s_log_len;

/* Counts one fallible call; true when it is the one chosen to fail. */
static int inject_fault(void)
{
	if (s_fail_nth <= 0)
		return 0;
	/* With 3 armed, two calls pass (3 to 2, 2 to 1), the third reaches 0 and fails, and later ones
	   pass again. */
	if (--s_fail_nth == 0) {
		s_failed = 1;
		return 1;
	}
	return 0;
}

void kapi_user_set_bus(const struct kapi_user_bus *bus)
{
	/* The callback table is copied, but its ctx pointer is not followed, so what ctx refers to
	   must live as long as the bus is set. Null detaches the bus. */
	s_has_bus = bus != NULL;
	if (bus)
		s_bus = *bus;
}

void kapi_user_fail_nth(int n)
{
	s_fail_nth = n;
	s_failed = 0;
}

int kapi_user_failed(void)
{
	return s_failed;
}

/* Adds up everything the driver has acquired and not released, so 0 after unload, or after a
   failed load, means nothing leaked. Semaphores are counted separately. */
int kapi_user_resources(void)
{
	int n = s_chrdev_regions + s_allocs;
	int i;

	for (i = 0; i < MAX_MAPS; i++)
		n += s_maps[i].base != NULL;
	for (i = 0; i < MAX_REGIONS; i++)
		n += s_regions[i].size != 0;
	for (i = 0; i < MAX_DEVICES; i++)
		n += (s_devices[i].cls != NULL) + (s_cdevs[i].cdev != NULL) + s_classes[i].live;
	return n;
}

int kapi_user_sems_taken(void)
{
	return s_sems_taken;
}

void kapi_user_interrupt_next_wait(void)
{
	s_interrupt_next = 1;
}

void kapi_user_set_readable(const void *base, size_t len)
{
	s_readable_base = (const char *)base;
	s_readable_len = len;
}

void kapi_user_set_readonly(const void *base, size_t len)
{
	s_readonly_base = (const char *)base;
	s_readonly_len = len;
}

void kapi_user_clear_memory_rules(void)
{
	s_readable_base = NULL;
	s_readable_len = 0;
	s_readonly_base = NULL;
	s_readonly_len = 0;
}

/* Returns the live buffer, so later log calls change the text behind the pointer. */
const char *kapi_user_log(void)
{
	return s_log;
}

void kapi_user_log_clear(void)
{
	s_log_len = 0;
	s_log[0] = '\0';
}

/* --- register access ------------------------------------------------- */

void __iomem *kapi_ioremap(unsigned long phys, unsigned long size)
{
	int i;

	if (size == 0 || inject_fault())
		return NULL;
	for (i = 0; i < MAX_MAPS; i++) {
		if (s_maps[i].base == NULL) {
			/* Allocated only to obtain an address range that no other mapping shares. */
			s_maps[i].base = (char *)malloc(size);
			if (s_maps[i].base == NULL)
				return NULL;
			s_maps[i].phys = phys;
			s_maps[i].size = size;
			return s_maps[i].base;
		}
	}
	return NULL;
}

void kapi_iounmap(void __iomem *addr)
{
	int i;

	for (i = 0; i < MAX_MAPS; i++) {
		/* Without the null test, unmapping null would match a free slot. */
		if (addr != NULL && s_maps[i].base == (char *)addr) {
			free(s_maps[i].base);
			s_maps[i].base = NULL;
			return;
		}
	}
}

/* Physical address of a mapped stand-in address; aborts on a stray one, which
 * in a kernel would be an oops. */
static spi_u32 phys_of(const volatile void *addr)
{
	const char *p = (const char *)addr;
	int i;

	for (i = 0; i < MAX_MAPS; i++) {
		/* The whole 4-byte access must fit, so in a mapping of 0x100 bytes the last valid offset
		   is 0xFC. With phys 0x1000, offset 0x20 gives 0x1020. */
		if (s_maps[i].base != NULL && p >= s_maps[i].base &&
		    p + 4 <= s_maps[i].base + s_maps[i].size)
			return (spi_u32)(s_maps[i].phys + (unsigned long)(p - s_maps[i].base));
	}
	fprintf(stderr, "kapi_user: access to an unmapped address %p\n", (const void *)p);
	abort();
}

spi_u32 kapi_readl(const volatile void __iomem *addr)
{
	spi_u32 phys = phys_of(addr);

	return s_has_bus ? s_bus.read(s_bus.ctx, phys) : 0;
}

void kapi_writel(spi_u32 value, volatile void __iomem *addr)
{
	/* Translated even when no bus is attached, so a stray address still aborts. */
	spi_u32 phys = phys_of(addr);

	if (s_has_bus)
		s_bus.write(s_bus.ctx, phys, value);
}

void kapi_cpu_relax(void)
{
}

void *kapi_request_region(unsigned long phys, unsigned long size, const char *name)
{
	int i;
	int free_slot = -1;

	(void)name;
	if (inject_fault())
		return NULL;
	/* All slots are examined before one is taken, because a clash may sit behind the first free
	   slot. Ranges are half-open: 0x1000 with size 0x100 does not clash with one starting at
	   0x1100. */
	for (i = 0; i < MAX_REGIONS; i++) {
		if (s_regions[i].size == 0) {
			if (free_slot < 0)
				free_slot = i;
		} else if (phys < s_regions[i].phys + s_regions[i].size &&
			   s_regions[i].phys < phys + size) {
			return NULL;
		}
	}
	if (free_slot < 0 || size == 0)
		return NULL;
	s_regions[free_slot].phys = phys;
	s_regions[free_slot].size = size;
	return &s_regions[free_slot];
}

void kapi_release_region(unsigned long phys, unsigned long size)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		/* Phys and size must both match the request; a partial release changes nothing. */
		if (s_regions[i].size == size && s_regions[i].phys == phys) {
			s_regions[i].size = 0;
			return;
		}
	}
}

/* --- user memory ----------------------------------------------------- */

static int overlaps(const char *p, size_t n, const char *base, size_t len)
{
	return base != NULL && p < base + len && base < p + n;
}

static int readable(const void *ptr, unsigned long n)
{
	const char *p = (const char *)ptr;

	if (p == NULL)
		return 0;
	/* With no readable range set, any non-null pointer passes. */
	if (s_readable_base == NULL)
		return 1;
	/* Compares by subtraction so that a huge n cannot wrap. In a 16-byte range, offset 12 allows n
	   = 4 (12 <= 12) but not n = 5 (12 <= 11 fails). */
	return p >= s_readable_base && n <= s_readable_len &&
	       (size_t)(p - s_readable_base) <= s_readable_len - n;
}

unsigned long kapi_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (n == 0)
		return 0;
	/* A refused copy moves nothing and reports all n bytes as left, where a real kernel may copy
	   part of them. */
	if (!readable(from, n))
		return n;
	memcpy(to, from, n);
	return 0;
}

int kapi_access_writable(void __user *ptr, unsigned long n)
{
	return readable(ptr, n) && !overlaps((const char *)ptr, n, s_readonly_base, s_readonly_len);
}

unsigned long kapi_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (n == 0)
		return 0;
	if (!kapi_access_writable(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}

/* --- semaphores ------------------------------------------------------ */

void kapi_sem_init(kapi_sem_t *sem, int count)
{
	/* Reads initd before anything has set it, so the semaphore's storage must be zeroed before its
	   first init. A repeated init keeps the mutex and condition and only resets the count. */
	if (!sem->initd) {
		pthread_mutex_init(&sem->mutex, NULL);
		pthread_cond_init(&sem->cond, NULL);
		sem->initd = 1;
	}
	sem->count = count;
}

int kapi_sem_down_interruptible(kapi_sem_t *sem)
{
	/* Tested before the count, so the armed interruption hits the next call even when the
	   semaphore is free, and the count stays untouched. */
	if (s_interrupt_next) {
		s_interrupt_next = 0;
		return -ERESTARTSYS;
	}
	pthread_mutex_lock(&sem->mutex);
	/* A loop, because a condition wait may wake without cause or another thread may take the count
	   first. */
	while (sem->count <= 0) {
		/* A semaphore never given back would hang the caller for ever: in
		 * this backing that is a driver fault, reported as one. */
		struct timespec until;

		clock_gettime(CLOCK_REALTIME, &until);
		until.tv_sec += SEM_STUCK_SECONDS;
		/* The count is looked at again since an up can arrive just as the wait times out. */
		if (pthread_cond_timedwait(&sem->cond, &sem->mutex, &until) == ETIMEDOUT &&
		    sem->count <= 0) {
			fprintf(stderr, "kapi_user: semaphore not given back within %d s\n",
				SEM_STUCK_SECONDS);
			abort();
		}
	}
	sem->count--;
	/* Atomic although the mutex is held: that mutex guards one semaphore, while this total is
	   shared by all. */
	__atomic_add_fetch(&s_sems_taken, 1, __ATOMIC_SEQ_CST);
	pthread_mutex_unlock(&sem->mutex);
	return 0;
}

void kapi_sem_up(kapi_sem_t *sem)
{
	pthread_mutex_lock(&sem->mutex);
	sem->count++;
	__atomic_sub_fetch(&s_sems_taken, 1, __ATOMIC_SEQ_CST);
	pthread_cond_signal(&sem->cond);
	pthread_mutex_unlock(&sem->mutex);
}

/* --- memory ---------------------------------------------------------- */

void *kapi_alloc(size_t size)
{
	void *p;

	if (size == 0 || inject_fault())
		return NULL;
	p = malloc(size);
	if (p)
		__atomic_add_fetch(&s_allocs, 1, __ATOMIC_SEQ_CST);
	return p;
}

void kapi_free(void *ptr)
{
	if (ptr) {
		__atomic_sub_fetch(&s_allocs, 1, __ATOMIC_SEQ_CST);
		free(ptr);
	}
}

/* --- device numbers and devices -------------------------------------- */

#define DEVT_MINOR_BITS 20u

/* Each success uses a fresh major and starts at minor 0: the first gives 240 << 20 = 0x0F000000.
   The low 20 bits are left for minors, so kapi_devt_next can simply add. */
int kapi_chrdev_alloc(kapi_devt_t *first, unsigned int count, const char *name)
{
	(void)name;
	if (count == 0 || inject_fault())
		return -EBUSY;
	*first = s_next_major++ << DEVT_MINOR_BITS;
	s_chrdev_regions++;
	return 0;
}

void kapi_chrdev_free(kapi_devt_t first, unsigned int count)
{
	(void)first;
	(void)count;
	s_chrdev_regions--;
}

kapi_devt_t kapi_devt_next(kapi_devt_t first, unsigned int offset)
{
	return first + offset;
}

void kapi_cdev_init(kapi_cdev_t *cdev, const struct kapi_fops *fops)
{
	memset(cdev, 0, sizeof *cdev);
	cdev->fops = fops;
}

int kapi_cdev_add(kapi_cdev_t *cdev, kapi_devt_t dev, unsigned int count)
{
	int i;

	if (inject_fault())
		return -ENOMEM;
	for (i = 0; i < MAX_DEVICES; i++) {
		if (s_cdevs[i].cdev == NULL) {
			s_cdevs[i].cdev = cdev;
			cdev->dev = dev;
			cdev->count = count;
			cdev->added = 1;
			return 0;
		}
	}
	return -ENOMEM;
}

void kapi_cdev_del(kapi_cdev_t *cdev)
{
	int i;

	for (i = 0; i < MAX_DEVICES; i++) {
		if (s_cdevs[i].cdev == cdev) {
			s_cdevs[i].cdev = NULL;
			cdev->added = 0;
		}
	}
}

int kapi_class_create(kapi_class_t **cls, const char *name)
{
	int i;

	if (inject_fault())
		return -ENOMEM;
	for (i = 0; i < MAX_DEVICES; i++) {
		if (!s_classes[i].live) {
			s_classes[i].live = 1;
			snprintf(s_classes[i].name, sizeof s_classes[i].name, "%s", name);
			*cls = &s_classes[i];
			return 0;
		}
	}
	return -ENOMEM;
}

void kapi_class_destroy(kapi_class_t *cls)
{
	/* Only frees the slot; devices created in the class stay until they are destroyed themselves. */
	if (cls)
		cls->live = 0;
}

int kapi_device_create(kapi_class_t *cls, kapi_devt_t dev, const char *name)
{
	int i;

	if (inject_fault())
		return -ENOMEM;
	for (i = 0; i < MAX_DEVICES; i++) {
		if (s_devices[i].cls == NULL) {
			s_devices[i].cls = cls;
			s_devices[i].dev = dev;
			/* The same root-only mode that the kernel module gives its nodes. */
			s_devices[i].mode = 0600;
			snprintf(s_devices[i].name, sizeof s_devices[i].name, "%s", name);
			return 0;
		}
	}
	return -ENOMEM;
}

void kapi_device_destroy(kapi_class_t *cls, kapi_devt_t dev)
{
	int i;

	for (i = 0; i < MAX_DEVICES; i++) {
		if (s_devices[i].cls == cls && s_devices[i].dev == dev)
			s_devices[i].cls = NULL;
	}
}

kapi_cdev_t *kapi_file_cdev(kapi_file_t *file)
{
	return file->cdev;
}

void kapi_file_nonseekable(kapi_file_t *file)
{
	file->seekable = 0;
}

void kapi_log(int level, const char *fmt, ...)
{
	char line[256];
	va_list ap;
	int n;
	size_t len;

	n = snprintf(line, sizeof line, "<%d>", level);
	va_start(ap, fmt);
	vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
	va_end(ap);
	len = strlen(line);
	/* A full log is emptied rather than trimmed, so the newest line is always kept. It fits
	   afterwards, being at most 255 characters, and the >= leaves room for the terminator. */
	if (s_log_len + len >= LOG_SIZE)
		kapi_user_log_clear();
	memcpy(s_log + s_log_len, line, len + 1);
	s_log_len += len;
}

/* --- the files user programs open ------------------------------------ */

static struct device *find_device(const char *name)
{
	int i;

	for (i = 0; i < MAX_DEVICES; i++) {
		if (s_devices[i].cls != NULL && strcmp(s_devices[i].name, name) == 0)
			return &s_devices[i];
	}
	return NULL;
}

int kapi_user_device_mode(const char *name)
{
	struct device *d = find_device(name);

	return d ? d->mode : -1;
}

int kapi_user_open(const char *name, kapi_file_t *file)
{
	struct device *d = find_device(name);
	int i;

	/* Cleared first, so when no device is found the file has a null cdev and later ioctl or write
	   calls are refused. */
	memset(file, 0, sizeof *file);
	if (d == NULL)
		return -ENODEV;
	for (i = 0; i < MAX_DEVICES; i++) {
		kapi_cdev_t *c = s_cdevs[i].cdev;

		/* A character device covers count consecutive numbers: from 0x0F000000 with count 2, it
		   serves 0x0F000000 and 0x0F000001. */
		if (c != NULL && d->dev >= c->dev && d->dev < c->dev + c->count) {
			file->cdev = c;
			/* Set before the driver's open, which may clear it through kapi_file_nonseekable. */
			file->seekable = 1;
			return c->fops->open ? c->fops->open(file, c) : 0;
		}
	}
	return -ENODEV;
}

long kapi_user_ioctl(kapi_file_t *file, unsigned int cmd, unsigned long arg)
{
	if (file->cdev == NULL || file->cdev->fops->ioctl == NULL)
		return -ENOTTY;
	return file->cdev->fops->ioctl(file, cmd, arg);
}

long kapi_user_write(kapi_file_t *file, const void *buf, size_t count)
{
	if (file->cdev == NULL || file->cdev->fops->write == NULL)
		return -EINVAL;
	return file->cdev->fops->write(file, (const char *)buf, count);
}

long kapi_user_llseek(kapi_file_t *file, long offset)
{
	if (!file->seekable)
		return -ESPIPE;
	return offset;
}

void kapi_user_close(kapi_file_t *file)
{
	/* The driver is not told, as kapi_fops has no close operation; afterwards ioctl gives -ENOTTY
	   and write -EINVAL. */
	file->cdev = NULL;
}
