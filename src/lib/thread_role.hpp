// A check that code runs on the one thread its comment names ("interface thread only", "owner thread
// only"). The role records its thread the first time it is bound or asserted; assert_here() on any
// other thread is a fatal error. Active in builds with assertions and in the sanitizer build
// (SKARVEL_THREAD_CHECKS); elsewhere it is empty and costs nothing.
#pragma once

#include <atomic>
#include <thread>

#include "lib/fatal.hpp"

namespace sk {

#if !defined(NDEBUG) || defined(SKARVEL_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

template <bool Active>
class BasicThreadRole;

template <>
class BasicThreadRole<true> {
 public:
  // `name` is the role in the failure text ("interface thread", "SSH owner thread").
  explicit BasicThreadRole(const char* name) : name_(name) {}

  // Records the calling thread as the role's; a role bound to another thread already is a fatal error.
  void bind(SourceLocation loc = SourceLocation::current()) { check(loc); }
  // The calling thread is the role's (recorded now when the role has none yet).
  void assert_here(SourceLocation loc = SourceLocation::current()) { check(loc); }
  // Lets a later thread take the role (a loop that was restarted on a new thread).
  void unbind() { owner_.store(std::thread::id()); }

 private:
  void check(const SourceLocation& loc) {
    auto self = std::this_thread::get_id();
    auto none = std::thread::id();
    if (owner_.compare_exchange_strong(none, self) || none == self) return;
    fatal(std::string(name_) + " only: called on another thread", loc);
  }
  const char* name_;
  std::atomic<std::thread::id> owner_{};
};

template <>
class BasicThreadRole<false> {
 public:
  explicit constexpr BasicThreadRole(const char*) {}
  void bind(SourceLocation = SourceLocation::current()) {}
  void assert_here(SourceLocation = SourceLocation::current()) {}
  void unbind() {}
};

using ThreadRole = BasicThreadRole<kThreadChecks>;

}  // namespace sk
