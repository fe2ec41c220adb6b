#include "shell/ui_queue.hpp"

#include "lib/fatal.hpp"

namespace sk {

void UiQueue::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mutex_);
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      draining_ = true;
      fn = std::move(items_.front());
      items_.pop_front();
    }
    run_guarded(fn);
  }
}

}  // namespace sk
