// One FIFO queue of work for the interface thread. Shells drain it from their loop; the order of
// posting is the order of running, so the messages of one channel keep their order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>

#include "lib/guarded.hpp"

namespace sk {

class UiQueue {
 public:
  // Queues fn; returns true when the drainer must be scheduled (it was idle).
  bool push(std::function<void()> fn);
  // Runs queued work in order, at most `max` items (work queued meanwhile included). Returns true
  // when items remain: the drainer stays scheduled and must run again; false when it went idle.
  bool drain(size_t max = std::numeric_limits<size_t>::max());

 private:
  struct Items {
    std::deque<std::function<void()>> fns;
    bool scheduled = false;
  };
  Guarded<Items> items_;
};

}  // namespace sk
