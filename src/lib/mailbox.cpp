#include "lib/mailbox.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace sk {

// Clears the waiting task's signal when its wait ends, and when its frame is destroyed with an
// execution context that stopped while it waited.
struct Wakeup::Disarm {
  Wakeup* w;
  Signal* signal;
  ~Disarm() { w->disarm(signal, false); }
};

void Wakeup::ring() {
  bool first = false;
  {
    std::lock_guard lk(mutex_);
    first = !rung_;
    rung_ = true;
    // Under the lock, so a waiter that has disarmed (its context possibly gone) is never signalled.
    if (task_) task_->try_send(asio::error_code{}, 0);
    rung_cv_.notify_all();
  }
  if (first && on_first_ring_) on_first_ring_();
}

bool Wakeup::arm(Signal* signal) {
  std::lock_guard lk(mutex_);
  if (std::exchange(rung_, false)) return true;
  if (task_) fatal("a wake-up was waited on by two tasks at once");
  task_ = signal;
  return false;
}

bool Wakeup::disarm(Signal* signal, bool take_ring) {
  std::lock_guard lk(mutex_);
  if (task_ == signal) task_ = nullptr;
  return take_ring && std::exchange(rung_, false);
}

Task<void> Wakeup::wait() {
  (void)co_await wait_until(SteadyTime::max());
}

Task<bool> Wakeup::wait_until(SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Signal signal(ex, 1);
  if (arm(&signal)) co_return true;
  Disarm armed{this, &signal};
  if (deadline == SteadyTime::max()) {
    asio::error_code ec;
    co_await signal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    asio::steady_timer timer(ex, deadline);
    auto receive = signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto first = std::move(receive) || std::move(expire);
    (void)co_await std::move(first);
  }
  bool rang = disarm(&signal, true);
  // A wait that the awaiting task's parent cancelled ends as any cancelled operation does.
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  co_return rang;
}

bool Wakeup::block_until(SteadyTime deadline) {
  std::unique_lock lk(mutex_);
  auto rung = [this] { return rung_; };
  if (deadline == SteadyTime::max()) rung_cv_.wait(lk, rung);
  else if (!rung_cv_.wait_until(lk, deadline, rung)) return false;
  rung_ = false;
  return true;
}

bool Wakeup::reset_if(const std::function<bool()>& idle) {
  std::lock_guard lk(mutex_);
  if (!idle()) return false;
  rung_ = false;
  return true;
}

}  // namespace sk
