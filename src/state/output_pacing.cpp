#include "state/output_pacing.hpp"

#include <cstdint>
#include <utility>

namespace sk {

bool OutputPacing::room_locked() const {
  return ended_ || !reported_ || sent_ - drawn_ < kHighMark;
}

bool OutputPacing::sent(size_t n) {
  std::lock_guard lk(mu_);
  sent_ += n;
  return room_locked();
}

size_t OutputPacing::room() const {
  std::lock_guard lk(mu_);
  if (ended_ || !reported_) return SIZE_MAX;
  const uint64_t unseen = sent_ - drawn_;
  return unseen >= kHighMark ? 0 : size_t(kHighMark - unseen);
}

void OutputPacing::when_room(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!ended_ && reported_ && sent_ - drawn_ > kLowMark) {
      waiter_ = std::move(fn);
      return;
    }
  }
  fn();
}

void OutputPacing::wait_for_room() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return ended_ || !reported_ || sent_ - drawn_ <= kLowMark; });
}

void OutputPacing::drawn(uint64_t total) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    reported_ = true;
    // Never more than was sent: a report cannot make room for output not sent yet.
    if (total > drawn_) drawn_ = total < sent_ ? total : sent_;
    if (sent_ - drawn_ > kLowMark) return;
    wake = std::exchange(waiter_, nullptr);
  }
  changed_.notify_all();
  if (wake) wake();
}

void OutputPacing::end() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    wake = std::exchange(waiter_, nullptr);
  }
  changed_.notify_all();
  if (wake) wake();
}

}  // namespace sk
