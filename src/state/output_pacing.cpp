/*
 * Counts output bytes sent to the page against bytes reported drawn, and stops and resumes the
 * sender on the difference. sent() and room() test the high mark, while a stopped sender waits, by
 * callback or by blocking, for the lower one. Each drawn() report may retune the marks from the
 * measured drawing rate, then wakes the waiters. One mutex guards all state, and callbacks run
 * after it is released, so they may call back in.
 */
#include "state/output_pacing.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sk {

bool OutputPacing::room_locked() const {
  return ended_ || !reported_ || sent_ - drawn_ < high_mark_;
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
  return unseen >= high_mark_ ? 0 : size_t(high_mark_ - unseen);
}

std::optional<OutputPacing::InFlight> OutputPacing::in_flight() const {
  std::lock_guard lk(mu_);
  if (ended_ || !reported_) return std::nullopt;
  return InFlight{sent_ - drawn_, refill_};
}

void OutputPacing::when_room(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!at_low_mark_locked()) {
      // There is a single slot: a second call before the wake replaces the first callback, which
      // then never runs.
      waiter_ = std::move(fn);
      return;
    }
  }
  fn();
}

void OutputPacing::wait_for_room() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return at_low_mark_locked(); });
}

// At the least marks a sender stops at 384 KiB undrawn and resumes only at 256 KiB, which avoids a
// stop and start on every report.
bool OutputPacing::at_low_mark_locked() const {
  return ended_ || !reported_ || sent_ - drawn_ <= low_mark_;
}

size_t OutputPacing::low_mark() const {
  std::lock_guard lk(mu_);
  return low_mark_;
}

size_t OutputPacing::high_mark() const {
  std::lock_guard lk(mu_);
  return high_mark_;
}

void OutputPacing::drawn(uint64_t total) { drawn(total, std::chrono::steady_clock::now()); }

void OutputPacing::drawn(uint64_t total, std::chrono::steady_clock::time_point at) {
  std::function<void()> wake, listener;
  bool room = false;
  {
    std::lock_guard lk(mu_);
    // Never more than was sent: a report cannot make room for output not sent yet.
    const uint64_t before = drawn_;
    // The cap also keeps the unsigned sent_ - drawn_ from wrapping round.
    if (total > drawn_) drawn_ = total < sent_ ? total : sent_;
    // The rate counts only what the widget drew while it had plenty left: a widget that waited for
    // output would show the rate it was fed at, and the mark would shrink with it.
    if (reported_ && last_undrawn_ >= kBusyBytes && drawn_ - before < last_undrawn_ && at > last_report_) {
      busy_bytes_ += double(drawn_ - before);
      busy_seconds_ += std::chrono::duration<double>(at - last_report_).count();
      if (busy_seconds_ >= 0.05) {
        const double rate = busy_bytes_ / busy_seconds_;
        // At 20 MiB/s the low mark becomes 512 KiB, the high mark is cut from 2 MiB to 1024 KiB,
        // and the refill point is about 839,000 bytes.
        low_mark_ = size_t(std::clamp(rate * kLowMarkTime, double(kLowMarkMin), double(kLowMarkMax)));
        high_mark_ = std::max(size_t(std::clamp(rate * kHighMarkTime, double(kHighMarkMin), double(kHighMarkMax))),
                              low_mark_ + kMarksApart);
        refill_ = uint32_t(std::clamp(rate * kRefillTime, double(kRefillMin), double(kRefillMax)));
      }
      // The rate follows the last half second or so of drawing.
      if (busy_seconds_ >= 0.25) {
        // Halving both sums keeps their ratio, and so the rate, but gives older samples less
        // weight than new ones.
        busy_bytes_ /= 2;
        busy_seconds_ /= 2;
      }
    }
    reported_ = true;
    last_report_ = at;
    last_undrawn_ = sent_ - drawn_;
    listener = report_listener_;
    room = at_low_mark_locked();
    if (room) wake = std::exchange(waiter_, nullptr);
  }
  if (room) changed_.notify_all();
  if (wake) wake();
  if (listener) listener();
}

bool OutputPacing::page_busy(size_t gathered) const {
  std::lock_guard lk(mu_);
  if (ended_ || !reported_) return false;
  const uint64_t unseen = sent_ - drawn_;
  // The first test keeps the subtraction from wrapping when the sender holds more than is undrawn.
  return unseen > gathered && unseen - gathered >= kGatherMark;
}

void OutputPacing::on_report(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  report_listener_ = std::move(fn);
}

void OutputPacing::end() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so a concurrent when_room() either has its callback taken here or sees
    // the end and runs it itself.
    ended_ = true;
    wake = std::exchange(waiter_, nullptr);
  }
  changed_.notify_all();
  if (wake) wake();
}

}  // namespace sk
