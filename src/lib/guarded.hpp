// A value behind a plain mutex. `with(fn)` runs fn under the lock; fn cannot co_await, so the lock is
// never held across a wait. A holder that ended with a fatal error leaves the lock broken: every later
// `with` fails the same way.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "lib/fatal.hpp"

namespace sk {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, T&> {
    std::unique_lock lk(mutex_);
    if (broken_) fatal("a lock whose holder failed was taken again");
    try {
      return std::forward<F>(fn)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }
  template <class F>
  auto with(F&& fn) const -> std::invoke_result_t<F, const T&> {
    std::unique_lock lk(mutex_);
    if (broken_) fatal("a lock whose holder failed was taken again");
    try {
      return std::forward<F>(fn)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  T value_{};
};

}  // namespace sk
