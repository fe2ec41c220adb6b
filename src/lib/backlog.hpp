// A count of bytes handed to a slower consumer and not yet taken by it, with callbacks for the moment it
// falls to a level: the producer's side of back-pressure. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "lib/guarded.hpp"

namespace sk {

class Backlog {
 public:
  void add(size_t n);
  // The consumer took n bytes; callbacks whose level is now reached run on this thread, after the lock.
  void take(size_t n);
  size_t size() const;
  // Runs fn once the backlog is at most `level`: at once, on this thread, when it already is.
  void when_at_most(size_t level, std::function<void()> fn);

 private:
  struct State {
    size_t bytes = 0;
    std::vector<std::pair<size_t, std::function<void()>>> waiting;
  };
  Guarded<State> state_;
};

}  // namespace sk
