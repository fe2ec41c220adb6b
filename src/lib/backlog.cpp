/*
 * Counts bytes in and out under one lock and releases callers waiting for the count to fall.
 */
#include "lib/backlog.hpp"

#include <algorithm>

namespace sk {

void Backlog::add(size_t n) {
  state_.with([&](State& s) { s.bytes += n; });
}

void Backlog::take(size_t n) {
  std::vector<std::function<void()>> ready;
  state_.with([&](State& s) {
    s.bytes -= std::min(n, s.bytes);
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
      if (s.bytes <= it->first) {
        ready.push_back(std::move(it->second));
        it = s.waiting.erase(it);
      } else {
        ++it;
      }
    }
  });
  // Run after the lock is released, so a callback may use this backlog again.
  for (auto& fn : ready) fn();
}

size_t Backlog::size() const {
  return state_.with([](const State& s) { return s.bytes; });
}

void Backlog::when_at_most(size_t level, std::function<void()> fn) {
  bool now = state_.with([&](State& s) {
    // Test and registration share one lock, so no take() slips between them.
    if (s.bytes <= level) return true;
    s.waiting.emplace_back(level, std::move(fn));
    return false;
  });
  if (now) fn();
}

}  // namespace sk
