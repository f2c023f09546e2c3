/* SPDX-License-Identifier: MIT */
/*
 * A preloadable allocator that fails on demand, so that a helper process can run out of memory for
 * real at a chosen allocation. Load it with LD_PRELOAD; the program finds the two switches below
 * with dlsym(RTLD_DEFAULT, ...).
 *
 * Allocations go to the C library's own allocator through its __libc_ entry points, so that the
 * shim needs no dlsym(RTLD_NEXT) at start-up (dlsym itself allocates). free is not replaced:
 * every block still comes from the C library's heap. C++ operator new allocates through malloc,
 * so it fails with the rest.
 *
 * The counter is a plain variable: the programs that use the shim are single-threaded.
 */
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

/* How many more allocations succeed; negative: all of them. */
static long allowedAllocations = -1;

/* From now on the next `count` allocations succeed and every later one fails. */
void failAllocationsAfter(long count) { allowedAllocations = count; }

/* Every allocation succeeds again. */
void stopFailingAllocations(void) { allowedAllocations = -1; }

static int refuse(void) {
  if (allowedAllocations < 0) return 0;
  if (allowedAllocations == 0) {
    errno = ENOMEM;
    return 1;
  }
  --allowedAllocations;
  return 0;
}

void *malloc(size_t size) { return refuse() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return refuse() ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return refuse() ? NULL : __libc_realloc(block, size); }

void *memalign(size_t alignment, size_t size) {
  return refuse() ? NULL : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
  void *block = memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}
