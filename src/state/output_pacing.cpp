#include "state/output_pacing.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sk {

namespace {

// The rate is taken from this much drawing time on; past twice this, older intervals count half.
constexpr double kRateSampleSeconds = 0.05;
constexpr double kRateMemorySeconds = 0.5;

}  // namespace

size_t OutputPacing::high_locked() const {
  if (busy_seconds_ < kRateSampleSeconds) return kHighMark;
  const double ahead = std::chrono::duration<double>(kDrawingAhead).count();
  const double worth = busy_bytes_ / busy_seconds_ * ahead;
  return worth >= double(kHighMark) ? kHighMark : std::max(kLeastHighMark, size_t(worth));
}

size_t OutputPacing::high_mark() const {
  std::lock_guard lk(mu_);
  return high_locked();
}

size_t OutputPacing::low_locked() const {
  return busy_seconds_ < kRateSampleSeconds ? kLowMark : high_locked() / 2;
}

size_t OutputPacing::low_mark() const {
  std::lock_guard lk(mu_);
  return low_locked();
}

bool OutputPacing::room_locked() const {
  return ended_ || !reported_ || sent_ - drawn_ < high_locked();
}

// Whether a stopped sender may go on: pacing is off, or the page has drawn down to the low mark.
bool OutputPacing::resumes_locked() const {
  return ended_ || !reported_ || sent_ - drawn_ <= low_locked();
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
  const size_t high = high_locked();
  return unseen >= high ? 0 : size_t(high - unseen);
}

void OutputPacing::when_room(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!resumes_locked()) {
      waiter_ = std::move(fn);
      return;
    }
  }
  fn();
}

void OutputPacing::wait_for_room() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return resumes_locked(); });
}

void OutputPacing::drawn(uint64_t total, Clock::time_point now) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Never more than was sent: a report cannot make room for output not sent yet.
    const uint64_t upto = std::min(total, sent_);
    if (reported_ && upto > drawn_ && now > last_report_ && undrawn_at_last_report_ >= 2 * (upto - drawn_)) {
      // The page had this much and more to draw since its last report: it drew all along.
      busy_bytes_ += double(upto - drawn_);
      busy_seconds_ += std::chrono::duration<double>(now - last_report_).count();
      if (busy_seconds_ > 2 * kRateMemorySeconds) {
        busy_bytes_ /= 2;
        busy_seconds_ /= 2;
      }
    }
    reported_ = true;
    if (upto > drawn_ || last_report_ == Clock::time_point{}) {
      drawn_ = std::max(drawn_, upto);
      last_report_ = now;
      undrawn_at_last_report_ = sent_ - drawn_;
    }
    if (!resumes_locked()) return;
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
