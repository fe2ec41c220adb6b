// Memory that large work freed, given back to the system.
#pragma once

#include <cstddef>

namespace sk {

// Work that has just freed at least this many bytes of small allocations (a listing's entries, the
// tree of a big answer) gives them back with return_freed_memory().
inline constexpr size_t kLargeWorkBytes = 8u * 1024 * 1024;

// The allocator keeps what a thread freed in that thread's arena for later use by the same arena, so
// the process stays at its peak long after the work that needed it: hands the free pages of every
// arena back to the system. Costs a walk over the arenas; meant for after large work only.
void return_freed_memory();

// How the allocator is set, before a program's first thread starts (tune_allocator()):
// - at most two arenas: with one per thread (up to eight per core), each large piece of work leaves
//   its own arena spread out, and the next one lands in another;
// - every allocation of 4 MiB or more mapped on its own, so that its pages go back to the system when
//   it is freed; by default that threshold rises with each such block freed (up to 32 MiB), and a
//   big listing's lines and keys then stay behind in the arenas.
// Measured with two listings of a million entries in a row (tests/shell/devhost_memory_test.cpp),
// from 17 MB: by default peaks of 437 and 453 MB, 76 MB kept after trimming; so set, 406 and 422 MB,
// 18 MB kept. Small allocations mostly come from each thread's own cache whatever the arenas.
// - up to 8 MiB free at the top of an arena kept for the next allocations (return_freed_memory()
//   still gives it back after large work): with the fixed map threshold the allocator would otherwise
//   hand back every free top past 128 KiB at once, and a transfer, which takes and frees its chunks
//   over and over, faulted those pages in again each time (a 1 GiB SFTP download through the core on
//   two cores: 10.2 CPU s/GiB so, 2.8-3.8 with the top kept; 4, 8 and 16 MiB gave the same faults).
inline constexpr int kAllocatorArenas = 2;
inline constexpr int kAllocatorMapThreshold = 4 * 1024 * 1024;
inline constexpr int kAllocatorTrimThreshold = 8 * 1024 * 1024;
void tune_allocator();

}  // namespace sk
