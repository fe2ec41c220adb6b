#include "lib/wiped_frees.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <alloca.h>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SKARVEL_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKARVEL_SANITIZED_ALLOCATOR 1
#endif

namespace sk {

namespace {

std::atomic<bool> crypto_wiped{false};

// The usable size of a block: what it may hold, past the size asked for included.
void wipe_block(void* p) {
  if (p) OPENSSL_cleanse(p, ::malloc_usable_size(p));
}

void* crypto_malloc(size_t n, const char*, int) { return std::malloc(n); }

void crypto_free(void* p, const char*, int) {
  wipe_block(p);
  std::free(p);
}

// A block grown to at least `n` bytes: in place when it has the room, else by a new block and a copy,
// the old one wiped before it goes back.
void* grow_wiped(void* p, size_t n) {
  const size_t have = ::malloc_usable_size(p);
  if (n <= have) return p;
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, have);
  wipe_block(p);
  std::free(p);
  return q;
}

void* crypto_realloc(void* p, size_t n, const char* file, int line) {
  if (!p) return std::malloc(n);
  if (n == 0) {
    crypto_free(p, file, line);
    return nullptr;
  }
  return grow_wiped(p, n);
}

}  // namespace

bool wipe_crypto_frees() {
  bool set = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
  if (set) crypto_wiped = true;
  return set;
}

bool crypto_frees_wiped() { return crypto_wiped; }

namespace {

// Before every library's own start-up code (the SSH library's allocates through the crypto library):
// the program's pre-initialisation runs first. A program without it (a shared object) sets it from the
// runtime's start-up instead, if it still can.
void wipe_crypto_frees_first(int, char**, char**) { wipe_crypto_frees(); }
__attribute__((section(".preinit_array"), used)) void (*const kWipeCryptoFreesFirst)(int, char**, char**) =
    wipe_crypto_frees_first;

}  // namespace

// Overwrites a region of the stack below the caller's frame: a block of this function's own frame,
// which lies where the frames of the calls made before were.
__attribute__((noinline)) void wipe_stack(size_t bytes) {
  void* p = alloca(bytes);
  OPENSSL_cleanse(p, bytes);
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace sk

#ifndef SKARVEL_SANITIZED_ALLOCATOR

// free and realloc of the whole program pass through here on their way to the C library's own; a
// thread inside a WipedFrees wipes the blocks first. realloc moves a block itself then (a new block,
// a copy, the old one wiped and freed), since the C library's realloc frees the old block inside.
namespace {

using FreeFn = void (*)(void*);
using ReallocFn = void* (*)(void*, size_t);
std::atomic<FreeFn> next_free{nullptr};
std::atomic<ReallocFn> next_realloc{nullptr};
__attribute__((tls_model("initial-exec"))) thread_local int wiping_frees = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool resolving = false;

// The C library's own functions, found once. A free reached while they are being looked up (the
// look-up's own, if it made any) is dropped: a block lost rather than a loop.
bool resolve() {
  if (next_free.load(std::memory_order_acquire) && next_realloc.load(std::memory_order_acquire)) return true;
  if (resolving) return false;
  resolving = true;
  next_realloc.store(reinterpret_cast<ReallocFn>(::dlsym(RTLD_NEXT, "realloc")), std::memory_order_release);
  next_free.store(reinterpret_cast<FreeFn>(::dlsym(RTLD_NEXT, "free")), std::memory_order_release);
  resolving = false;
  return next_free.load(std::memory_order_acquire) && next_realloc.load(std::memory_order_acquire);
}

}  // namespace

extern "C" void free(void* p) noexcept {
  if (!p || !resolve()) return;
  if (wiping_frees) sk::wipe_block(p);
  next_free.load(std::memory_order_relaxed)(p);
}

extern "C" void* realloc(void* p, size_t n) noexcept {
  if (!resolve()) return nullptr;
  if (!wiping_frees || !p) return next_realloc.load(std::memory_order_relaxed)(p, n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  return sk::grow_wiped(p, n);
}

namespace sk {
WipedFrees::WipedFrees() { ++wiping_frees; }
WipedFrees::~WipedFrees() { --wiping_frees; }
}  // namespace sk

#else

namespace sk {
WipedFrees::WipedFrees() = default;
WipedFrees::~WipedFrees() = default;
}  // namespace sk

#endif
