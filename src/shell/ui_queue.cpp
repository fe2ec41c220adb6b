/*
 * Passes closures from the posting threads to the interface thread, which runs each under a guard.
 */
#include "shell/ui_queue.hpp"

#include "lib/fatal.hpp"

namespace sk {

UiQueue::UiQueue(std::function<void()> schedule_drain)
    : wakeup_(std::make_shared<Wakeup>(std::move(schedule_drain))), work_(wakeup_) {}

void UiQueue::push(std::function<void()> fn) {
  // An empty function is dropped, as calling it would throw.
  if (fn) work_.push(std::move(fn));
}

bool UiQueue::drain(size_t max) {
  for (size_t n = 0;; ++n) {
    if (n == max) return !work_.settle();  // more remain: stay scheduled
    auto next = work_.try_pop();
    if (!next) {
      // Going idle and a push can cross: if settle() refuses, the loop looks again so that the new
      // item is not stranded.
      if (work_.settle()) return false;
      continue;  // work came in meanwhile
    }
    run_guarded(*next);
  }
}

}  // namespace sk
