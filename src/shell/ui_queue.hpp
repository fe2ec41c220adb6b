// One FIFO queue of work for the interface thread. Shells drain it from their loop; the order of
// posting is the order of running, so the messages of one channel keep their order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace sk {

class UiQueue {
 public:
  // Queues fn; returns true when the queue was empty (the drainer must be woken).
  bool push(std::function<void()> fn) {
    std::lock_guard lk(mutex_);
    bool was_empty = items_.empty() && !draining_;
    items_.push_back(std::move(fn));
    return was_empty;
  }
  // Runs everything queued, including work queued while draining.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool draining_ = false;
};

}  // namespace sk
