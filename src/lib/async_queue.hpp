// Unbounded first-in first-out queues that tasks wait on, fed from any thread without blocking.
// Several queues can share one Doorbell, so that a task waits for whichever of them has something.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "lib/guarded.hpp"
#include "lib/runtime.hpp"

namespace sk {

// A level-triggered wake-up: ring() from any thread; wait() returns at once when it rang since the
// last wait, else when it rings. Spurious returns are allowed: callers re-check their condition.
class Doorbell {
 public:
  Doorbell() : ch_(Runtime::get().executor(), 1) {}
  void ring() { ch_.try_send(asio::error_code{}, 0); }
  Task<void> wait() {
    asio::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> ch_;
};

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>()) : bell_(std::move(bell)) {}

  // Appends a value; false (the value dropped) once the queue is closed.
  bool push(T v) {
    bool ok = state_.with([&](State& s) {
      if (s.closed) return false;
      s.items.push_back(std::move(v));
      return true;
    });
    if (ok) bell_->ring();
    return ok;
  }
  // No more values are taken; those already queued can still be popped.
  void close() {
    state_.with([](State& s) { s.closed = true; });
    bell_->ring();
  }
  std::optional<T> try_pop() {
    return state_.with([](State& s) -> std::optional<T> {
      if (s.items.empty()) return std::nullopt;
      T v = std::move(s.items.front());
      s.items.pop_front();
      return v;
    });
  }
  // Closed and nothing left.
  bool finished() const {
    return state_.with([](const State& s) { return s.closed && s.items.empty(); });
  }
  size_t size() const {
    return state_.with([](const State& s) { return s.items.size(); });
  }
  // The next value; none once the queue is closed and empty.
  Task<std::optional<T>> pop() {
    for (;;) {
      auto v = try_pop();
      if (v) co_return v;
      if (finished()) co_return std::nullopt;
      co_await bell_->wait();
    }
  }
  const std::shared_ptr<Doorbell>& bell() const { return bell_; }

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
  };
  std::shared_ptr<Doorbell> bell_;
  Guarded<State> state_;
};

}  // namespace sk
