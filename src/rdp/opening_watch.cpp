/*
 * Closes the connection in use when a session is cancelled or its deadline passes. The token
 * callback and the timer handler share a `Target`, whose `close_io` is replaced at each step and
 * cleared by `stop`.
 */
#include "rdp/opening_watch.hpp"

#include "lib/mailbox.hpp"

namespace sk {

OpeningWatch::OpeningWatch(CancelToken& token, asio::any_io_executor ex, SteadyTime deadline)
    : token_(token), target_(std::make_shared<Target>()), timer_(ex), deadline_(deadline) {
  // A Close comes from another thread: the connection is closed on the session's runtime.
  id_ = token_.on_cancel([ex, target = target_] {
    asio::post(ex, [target] {
      if (target->close_io) target->close_io();
    });
  });
  arm();
}

void OpeningWatch::arm() {
  timer_.expires_at(deadline_);
  // The handler holds the target, not `this`, so it may still run after the watch is destroyed.
  timer_.async_wait([target = target_](asio::error_code ec) {
    if (ec || !target->close_io) return;  // moved on, paused or stopped
    target->expired = true;
    target->close_io();
  });
}

void OpeningWatch::watch(std::function<void()> close_io) {
  if (!stopped_) target_->close_io = std::move(close_io);
}

void OpeningWatch::stop() {
  if (stopped_) return;
  stopped_ = true;
  token_.remove(id_);
  // Cancelling the timer cannot recall a handler already queued as expired; clearing the function
  // makes it do nothing.
  target_->close_io = nullptr;
  timer_.cancel();
}

void OpeningWatch::pause() {
  if (paused_) return;
  paused_ = true;
  paused_at_ = std::chrono::steady_clock::now();
  timer_.cancel();
}

void OpeningWatch::resume() {
  if (!paused_) return;
  paused_ = false;
  if (stopped_) return;
  // A deadline at second 15, paused from second 4 to 24, moves to second 35.
  deadline_ += std::chrono::steady_clock::now() - paused_at_;
  arm();
}

Task<void> until_cancelled(CancelToken& token) {
  auto wakeup = std::make_shared<Wakeup>();
  struct Registration {
    CancelToken& token;
    uint64_t id;
    // The callback is removed even when the wait throws.
    ~Registration() { token.remove(id); }
  } registration{token, token.on_cancel([wakeup] { wakeup->ring(); })};
  while (!token.cancelled()) co_await wakeup->wait();
}

}  // namespace sk
