// The work of rewriting a large trust store, counted (not timed): the key comparisons made while the
// store is serialised. This program's own memcmp and bcmp stand in for the C library's (they take
// precedence in an executable) and count their calls while a count is on; comparing two keys of one
// length calls one of them. A keyed insertion of each member into the ordered JSON object compares
// its key with every member before it, so the comparisons grow by the square of the entries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostkey/known_hosts.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SKARVEL_COMPARISONS_INTERCEPTED 1  // by the sanitizer's runtime
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKARVEL_COMPARISONS_INTERCEPTED 1
#endif

#ifndef SKARVEL_COMPARISONS_INTERCEPTED
namespace {

thread_local size_t* comparisons = nullptr;  // counting while set (on this thread only)

using Compare = int (*)(const void*, const void*, size_t);

Compare next_compare(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (!f) std::abort();
  return reinterpret_cast<Compare>(f);
}

// Counts the comparisons `fn` makes.
template <class F>
size_t comparisons_in(F&& fn) {
  size_t n = 0;
  comparisons = &n;
  fn();
  comparisons = nullptr;
  return n;
}

}  // namespace

extern "C" int memcmp(const void* a, const void* b, size_t n) noexcept {
  static const Compare next = next_compare("memcmp");
  if (comparisons) ++*comparisons;
  return next(a, b, n);
}
extern "C" int bcmp(const void* a, const void* b, size_t n) noexcept {
  static const Compare next = next_compare("bcmp");
  if (comparisons) ++*comparisons;
  return next(a, b, n);
}
#endif

using namespace sk;

// Not built where the sanitizer's runtime owns memcmp (its count would not be ours).
#ifndef SKARVEL_COMPARISONS_INTERCEPTED
TEST(TrustStoreRewrite, ComparisonsGrowInProportionToTheEntries) {
  // Keys of one length, so that comparing two of them compares their bytes.
  constexpr size_t kEntries = 8000;
  KnownHosts hosts;
  std::string last;
  for (size_t i = 0; i < kEntries; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "[host-%06zu.example]:22", i);
    hosts[key] = KnownHost{"ssh-ed25519", "SHA256:" + std::string(43, char('A' + i % 26)), 1700000000 + i};
    last = key;
  }
  std::string text;
  size_t rewrite = comparisons_in([&] { text = serialize_known_hosts(hosts); });
  ASSERT_EQ(parse_known_hosts(text).value(), hosts);
  // The count sees the comparisons of a keyed look-up: the last member's key is compared with all.
  Json doc = Json::parse(text);
  size_t lookup = comparisons_in([&] { ASSERT_NE(doc.find(last), doc.end()); });
  EXPECT_GE(lookup, kEntries - 1);
  // A rewrite makes a few per entry at most (the quadratic one some thirty-two million).
  EXPECT_LE(rewrite, 4 * kEntries) << "comparisons in a rewrite of " << kEntries << " entries";
}
#endif
