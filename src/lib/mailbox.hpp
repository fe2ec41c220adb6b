// The one cross-thread channel of the core: `Mailbox<T>`, an unbounded first-in first-out queue that
// any thread feeds without blocking, taken by one receiver that is a task, an OS thread or a foreign
// loop. Its `Wakeup` may be shared, so that one waiter watches several mailboxes.
//
// Closing: after close() a push is dropped (false); what was queued is still taken; finished() is
// true once closed and empty. discard() closes and drops what was queued (the receiver is gone).
// Senders: a Mailbox<T>::Sender is a counted sending end; when the last one is gone the mailbox closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/guarded.hpp"
#include "lib/runtime.hpp"

namespace sk {

// A level-triggered wake-up with one waiter at a time. ring() from any thread; a wait returns at once
// when it rang since the last wait, else when it rings. Spurious returns are allowed: waiters re-check
// their condition. A waiting task may run on any executor, a strand or not; when its execution
// context is destroyed while it waits, the wait is forgotten and a later ring posts nothing there. A
// task's wait that its parent cancels throws asio's operation_aborted.
class Wakeup {
 public:
  Wakeup() = default;
  // `on_first_ring` runs on the ringing thread whenever a ring finds the wake-up idle (not rung since
  // the last wait or reset): for a loop that is neither a task nor a waiting thread, such as a GLib
  // main loop, which it must schedule to drain.
  explicit Wakeup(std::function<void()> on_first_ring) : on_first_ring_(std::move(on_first_ring)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void ring();

  // For tasks. wait_until: true when it rang, false when the deadline came first.
  Task<void> wait();
  Task<bool> wait_until(SteadyTime deadline);

  // For OS threads. block_until: true when it rang, false when the deadline came first.
  void block() { (void)block_until(SteadyTime::max()); }
  bool block_until(SteadyTime deadline);

  // Forgets a ring when `idle()` holds, checked under the wake-up's lock: a ring that follows is not
  // lost (it finds the wake-up idle and calls on_first_ring again). True when it was reset.
  bool reset_if(const std::function<bool()>& idle);

 private:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;  // (void(error_code) alone trips Asio 1.22)
  struct Disarm;
  bool arm(Signal* signal);
  bool disarm(Signal* signal, bool take_ring);

  // A bare mutex: a waiting thread needs it for the condition variable. It is never held across a
  // co_await.
  std::mutex mutex_;
  std::condition_variable rung_cv_;
  bool rung_ = false;
  Signal* task_ = nullptr;  // the waiting task's signal, on its own executor
  std::function<void()> on_first_ring_;
};

template <class T>
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>()) : wakeup_(std::move(wakeup)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends a value and rings; false (the value dropped) once closed.
  bool push(T v) {
    bool ok = state_.with([&](State& s) {
      if (s.closed) return false;
      s.items.push_back(std::move(v));
      return true;
    });
    if (ok) wakeup_->ring();
    return ok;
  }
  // No more values are taken; those already queued can still be popped.
  void close() {
    state_.with([](State& s) { s.closed = true; });
    wakeup_->ring();
  }
  // The receiving side is gone: closes and drops what was queued (destroyed outside the lock).
  void discard() {
    std::deque<T> dropped;
    state_.with([&](State& s) {
      s.closed = true;
      dropped.swap(s.items);
    });
    wakeup_->ring();
  }

  std::optional<T> try_pop() {
    return state_.with([](State& s) -> std::optional<T> {
      if (s.items.empty()) return std::nullopt;
      T v = std::move(s.items.front());
      s.items.pop_front();
      return v;
    });
  }
  bool closed() const {
    return state_.with([](const State& s) { return s.closed; });
  }
  // Closed and nothing left.
  bool finished() const {
    return state_.with([](const State& s) { return s.closed && s.items.empty(); });
  }
  size_t size() const {
    return state_.with([](const State& s) { return s.items.size(); });
  }
  // Whether a queued value satisfies pred (called under the lock), without taking it.
  template <class P>
  bool any_queued(P&& pred) const {
    return state_.with([&](const State& s) {
      for (const auto& v : s.items)
        if (pred(v)) return true;
      return false;
    });
  }
  // For a receiver that drains without waiting (a foreign loop): when nothing is queued, resets the
  // wake-up so that the next push rings anew, and answers true; false when values remain.
  bool settle() {
    return wakeup_->reset_if([this] { return size() == 0; });
  }

  // A task's next value; none once finished. With a shared wake-up, wait on wakeup() and try_pop()
  // each mailbox instead: pop() of one would swallow the rings of the others.
  Task<std::optional<T>> pop() {
    auto v = co_await pop_until(SteadyTime::max());
    co_return v;
  }
  // As pop(); also none when the deadline passes first (finished() tells the two apart).
  Task<std::optional<T>> pop_until(SteadyTime deadline) {
    auto wakeup = wakeup_;  // kept while waiting
    for (;;) {
      auto next = take();
      if (next.value || next.finished) co_return std::move(next.value);
      bool rang = co_await wakeup->wait_until(deadline);
      if (!rang) {
        auto last = take();
        co_return std::move(last.value);
      }
    }
  }
  // An OS thread's next value, blocking; none once finished or when the deadline passes first.
  std::optional<T> pop_blocking(SteadyTime deadline = SteadyTime::max()) {
    for (;;) {
      auto next = take();
      if (next.value || next.finished) return std::move(next.value);
      if (!wakeup_->block_until(deadline)) return std::move(take().value);
    }
  }

  const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }

  // A counted sending end. Copies count too; when the last sender of a mailbox is gone, it closes.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Mailbox> box) : box_(std::move(box)) { add(); }
    Sender(const Sender& o) : box_(o.box_) { add(); }
    Sender(Sender&& o) noexcept : box_(std::move(o.box_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(box_, o.box_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the mailbox no longer takes values (the value is dropped).
    bool send(T v) const { return box_ && box_->push(std::move(v)); }
    void reset() {
      if (!box_) return;
      auto box = std::move(box_);
      bool last = box->state_.with([](State& s) { return --s.senders == 0; });
      if (last) box->close();
    }
    bool same_mailbox(const Sender& o) const { return box_ == o.box_; }
    explicit operator bool() const { return bool(box_); }

   private:
    void add() {
      if (box_) box_->state_.with([](State& s) { ++s.senders; });
    }
    std::shared_ptr<Mailbox> box_;
  };

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
    size_t senders = 0;
  };
  struct Taken {
    std::optional<T> value;
    bool finished = false;
  };
  Taken take() {
    return state_.with([](State& s) {
      Taken t;
      if (!s.items.empty()) {
        t.value.emplace(std::move(s.items.front()));
        s.items.pop_front();
      } else {
        t.finished = s.closed;
      }
      return t;
    });
  }

  std::shared_ptr<Wakeup> wakeup_;
  Guarded<State> state_;
};

template <class T>
std::shared_ptr<Mailbox<T>> make_mailbox(std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>()) {
  return std::make_shared<Mailbox<T>>(std::move(wakeup));
}

}  // namespace sk
