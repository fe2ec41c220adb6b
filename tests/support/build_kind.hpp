// The kind of build the tests run in. Under AddressSanitizer the programs run several times slower and
// freed memory waits in quarantine instead of being reused: tests that move a great deal of data, or
// that bound a process's memory, size themselves by it.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKARVEL_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SKARVEL_UNDER_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKARVEL_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SKARVEL_UNDER_TSAN 1
#endif

namespace sk::testing {

#ifdef SKARVEL_UNDER_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// What the quarantine may keep resident on top of a bound measured in a plain build (its default size).
inline constexpr size_t kQuarantineBytes = kUnderAddressSanitizer ? (size_t(256) << 20) : 0;

}  // namespace sk::testing
