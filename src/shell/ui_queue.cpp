#include "shell/ui_queue.hpp"

#include <optional>

#include "lib/fatal.hpp"

namespace sk {

bool UiQueue::push(std::function<void()> fn) {
  if (!fn) return false;
  return items_.with([&](Items& q) {
    q.fns.push_back(std::move(fn));
    bool wake = !q.scheduled;
    q.scheduled = true;
    return wake;
  });
}

bool UiQueue::drain(size_t max) {
  for (size_t n = 0;; ++n) {
    auto next = items_.with([&](Items& q) -> std::optional<std::function<void()>> {
      if (q.fns.empty()) {
        q.scheduled = false;
        return std::nullopt;
      }
      if (n == max) return std::function<void()>{};  // more remain: stay scheduled
      auto fn = std::move(q.fns.front());
      q.fns.pop_front();
      return fn;
    });
    if (!next) return false;
    if (!*next) return true;
    run_guarded(*next);
  }
}

}  // namespace sk
