// What the libraries free is wiped: the crypto library's blocks always, the C allocator's on a thread
// inside a WipedFrees; and wipe_stack() clears what earlier calls left on the stack. Each is shown
// by a pattern written into a block (or a frame) and looked for in the process's memory afterwards.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../fixtures/memory_scan.hpp"
#include "lib/wiped_frees.hpp"
#include "support/build_kind.hpp"

using namespace sk;
using namespace sk::testing;

namespace {

TEST(WipedFrees, TheCryptoLibraryAllocatesThroughTheWipingFunctions) { EXPECT_TRUE(crypto_frees_wiped()); }

// Memory scans, as in tests/vault/secret_memory_test.cpp, in the builds without a sanitizer (whose
// allocator takes the C allocator's place: WipedFrees does nothing there).
#if !defined(SKARVEL_UNDER_ASAN) && !defined(SKARVEL_UNDER_TSAN)

// Writes the secret into `block` (at least its size): what a library would have held there.
void write_secret(void* block, const SecretOfParts& secret) {
  char* out = static_cast<char*>(block);
  secret.each([&](char c) { *out++ = c; });
}

// Blocks of a size the scan's own allocations do not take.
size_t copies_of(const SecretOfParts& secret) {
  auto found = copies_now(::getpid(), [&](char* needle) { return secret.fill_tail(needle); });
  return found.size();
}

const std::vector<const char*> kParts = {"bloco-", "liberado-", "Qx7k2Zm9Lr-", "wq4Vt8e-", "Hj3Pn-"};

TEST(WipedFrees, WhatTheCryptoLibraryFreesOrMovesIsWiped) {
  const SecretOfParts freed{kParts, 'f'}, moved{kParts, 'm'};
  void* p = OPENSSL_malloc(600);
  ASSERT_NE(p, nullptr);
  write_secret(p, freed);
  EXPECT_GE(copies_of(freed), 1u);  // the scan sees it while it is held
  OPENSSL_free(p);
  EXPECT_EQ(copies_of(freed), 0u);

  void* q = OPENSSL_malloc(100);
  ASSERT_NE(q, nullptr);
  write_secret(q, moved);
  q = OPENSSL_realloc(q, 64 * 1024);  // to a block of its own
  ASSERT_NE(q, nullptr);
  EXPECT_GE(copies_of(moved), 1u);  // the new block's
  OPENSSL_clear_free(q, 64 * 1024);
  EXPECT_EQ(copies_of(moved), 0u);
}

TEST(WipedFrees, WhatTheCAllocatorFreesOrMovesIsWipedOnlyInsideTheScope) {
  const SecretOfParts outside{kParts, 'o'}, inside{kParts, 'i'}, moved{kParts, 'r'};
  void* a = std::malloc(600);
  void* b = std::malloc(600);
  void* c = std::malloc(100);
  ASSERT_TRUE(a && b && c);
  write_secret(a, outside);
  write_secret(b, inside);
  write_secret(c, moved);
  std::free(a);  // not wiped: the plain allocator keeps what it freed
  EXPECT_GE(copies_of(outside), 1u);
  {
    WipedFrees wiped;
    std::free(b);
    c = std::realloc(c, 64 * 1024);
    ASSERT_NE(c, nullptr);
  }
  EXPECT_EQ(copies_of(inside), 0u);
  EXPECT_GE(copies_of(moved), 1u);  // the new block's
  std::memset(c, 0, 64 * 1024);
  std::free(c);
  EXPECT_EQ(copies_of(moved), 0u);
}

// A call's frame holding the secret at its deep end, past what the scan's own calls take.
__attribute__((noinline)) void leave_on_stack(const SecretOfParts& secret) {
  volatile char frame[32 * 1024];
  size_t i = 0;
  secret.each([&](char ch) { frame[64 + i++] = ch; });
  asm volatile("" : : "r"(frame) : "memory");
}

TEST(WipedFrees, WipeStackClearsWhatEarlierCallsLeft) {
  const SecretOfParts secret{kParts, 's'};
  leave_on_stack(secret);
  EXPECT_GE(copies_of(secret), 1u);
  wipe_stack(64 * 1024);
  EXPECT_EQ(copies_of(secret), 0u);
}

#endif

}  // namespace
