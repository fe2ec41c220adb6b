// One FIFO queue of work for the interface thread, a mailbox drained from the shell's loop; the order
// of posting is the order of running, so the messages of one channel keep their order.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

#include "lib/mailbox.hpp"

namespace sk {

class UiQueue {
 public:
  // `schedule_drain` runs (on the posting thread) when work arrives while the queue is idle: it must
  // arrange for drain() to run on the interface thread. Without it the drainer waits with wait().
  explicit UiQueue(std::function<void()> schedule_drain = {});

  void push(std::function<void()> fn);
  // Runs queued work in order, at most `max` items (work queued meanwhile included). Returns true
  // when items remain: the drainer stays scheduled and must run again; false when it went idle (the
  // next push schedules it anew).
  bool drain(size_t max = std::numeric_limits<size_t>::max());
  // For a drainer on a thread of its own: blocks until work may be there.
  void wait() { wakeup_->block(); }

 private:
  std::shared_ptr<Wakeup> wakeup_;
  Mailbox<std::function<void()>> work_;
};

}  // namespace sk
