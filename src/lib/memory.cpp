/*
 * Thin wrappers over glibc's malloc controls; with another C library both functions compile to
 * empty bodies.
 */
#include "lib/memory.hpp"

#include <malloc.h>

namespace sk {

void return_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  ::mallopt(M_MMAP_THRESHOLD, kAllocatorMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThreshold);
#endif
}

}  // namespace sk
