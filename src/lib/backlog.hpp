// A count of bytes handed to a slower consumer and not yet taken by it, with callbacks for the moment it
// falls to a level: the producer's side of back-pressure. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// One message's bytes in a backlog: counted from construction until the share is dropped (destroyed or
// moved from into one that is). Whoever holds the message holds its share; an empty share counts nothing.
class BacklogShare {
 public:
  BacklogShare() = default;
  BacklogShare(std::shared_ptr<Backlog> backlog, size_t n) : backlog_(std::move(backlog)), n_(n) {
    if (backlog_) backlog_->add(n_);
  }
  BacklogShare(BacklogShare&& o) noexcept : backlog_(std::move(o.backlog_)), n_(o.n_) {}
  BacklogShare& operator=(BacklogShare&& o) noexcept {
    if (this != &o) {
      drop();
      backlog_ = std::move(o.backlog_);
      n_ = o.n_;
    }
    return *this;
  }
  BacklogShare(const BacklogShare&) = delete;
  BacklogShare& operator=(const BacklogShare&) = delete;
  ~BacklogShare() { drop(); }
  // The consumer took the message: its bytes leave the backlog (callbacks may run on this thread).
  void drop() {
    if (auto b = std::exchange(backlog_, nullptr)) b->take(n_);
  }

 private:
  std::shared_ptr<Backlog> backlog_;
  size_t n_ = 0;
};

}  // namespace sk
