/*
 * malloc_count.so - counts heap allocations and frees of a process, for
 * LD_PRELOAD.  The two counters live in the file $MALLOC_COUNT_FILE
 * (created, shared mapping), so they can be read with od at any moment
 * while the process runs, and survive its being killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

struct Counts {
	unsigned long long allocs;
	unsigned long long frees;
};

// Whatever comes before the constructor is counted here, then carried over.
static struct Counts early;
static struct Counts *counts = &early;

__attribute__((constructor)) static void mapCounts(void)
{
	const char *path = getenv("MALLOC_COUNT_FILE");
	struct Counts *mapped;
	int fd;

	if (path == NULL)
		return;
	fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1)
		return;
	if (ftruncate(fd, sizeof *mapped) == 0) {
		mapped = mmap(NULL, sizeof *mapped, PROT_READ | PROT_WRITE,
		    MAP_SHARED, fd, 0);
		if (mapped != MAP_FAILED) {
			*mapped = early;
			counts = mapped;
		}
	}
	close(fd);
}

static void *counted(void *p)
{
	if (p != NULL)
		__atomic_add_fetch(&counts->allocs, 1, __ATOMIC_RELAXED);
	return p;
}

void *malloc(size_t n)
{
	return counted(__libc_malloc(n));
}

void *calloc(size_t k, size_t n)
{
	return counted(__libc_calloc(k, n));
}

void *realloc(void *p, size_t n)
{
	return counted(__libc_realloc(p, n));
}

void *memalign(size_t align, size_t n)
{
	return counted(__libc_memalign(align, n));
}

void *aligned_alloc(size_t align, size_t n)
{
	return counted(__libc_memalign(align, n));
}

int posix_memalign(void **out, size_t align, size_t n)
{
	void *p = counted(__libc_memalign(align, n));

	if (p == NULL)
		return ENOMEM;
	*out = p;
	return 0;
}

void free(void *p)
{
	if (p != NULL)
		__atomic_add_fetch(&counts->frees, 1, __ATOMIC_RELAXED);
	__libc_free(p);
}
