// An unbounded single-receiver queue between threads: a send never waits; the receiver waits as a
// task. The receiver must run on a strand or a single-threaded context (its wake-up is posted there).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/runtime.hpp"

namespace sk {

template <class T>
struct ThreadQueueCore {
  std::mutex mutex;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool interrupted = false;     // a pending recv() returns nothing once
  std::function<void()> waker;  // set while the receiver waits

  // Runs under the lock, so a receiver that has closed (and cleared the waker) is never posted to.
  void wake_locked(std::unique_lock<std::mutex>&) {
    auto w = std::exchange(waker, nullptr);
    if (w) w();
  }
};

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<ThreadQueueCore<T>> c) : core_(std::move(c)) {
    if (core_) {
      std::lock_guard lk(core_->mutex);
      ++core_->senders;
    }
  }
  QueueSender(const QueueSender& o) : QueueSender(o.core_) {}
  QueueSender(QueueSender&& o) noexcept : core_(std::move(o.core_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!core_) return;
    auto c = std::move(core_);
    std::unique_lock lk(c->mutex);
    if (--c->senders == 0) c->wake_locked(lk);
  }
  // False when the receiver has been dropped (the value is discarded).
  bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lk(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->wake_locked(lk);
    return true;
  }
  bool same_channel(const QueueSender& o) const { return core_ == o.core_; }
  explicit operator bool() const { return bool(core_); }

 private:
  std::shared_ptr<ThreadQueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<ThreadQueueCore<T>> c) : core_(std::move(c)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Drops the receiving end: later sends fail, queued values are discarded.
  void close() {
    if (!core_) return;
    auto c = std::move(core_);
    std::deque<T> dropped;
    std::lock_guard lk(c->mutex);
    c->receiver_alive = false;
    c->waker = nullptr;
    dropped.swap(c->queue);
  }

  // The next value without waiting.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }
  // True once every sender is gone and nothing is queued.
  bool ended() {
    if (!core_) return true;
    std::lock_guard lk(core_->mutex);
    return core_->queue.empty() && core_->senders == 0;
  }
  // Calls fn (under the channel's lock) on each queued value; for peeking without taking.
  template <class F>
  bool any_queued(F&& fn) {
    if (!core_) return false;
    std::lock_guard lk(core_->mutex);
    for (const auto& v : core_->queue)
      if (fn(v)) return true;
    return false;
  }

  // Waits for the next value; nothing once the channel has ended.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto ex = co_await asio::this_coro::executor;
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lk(core_->mutex);
        if (!core_->queue.empty()) {
          T v = std::move(core_->queue.front());
          core_->queue.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (core_->senders == 0) co_return std::nullopt;
        if (std::exchange(core_->interrupted, false)) co_return std::nullopt;
        core_->waker = make_waker(ex, timer);
      }
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lk(core_->mutex);
      core_->waker = nullptr;
    }
  }

  // Makes the pending (or next) recv() return nothing without taking a value.
  void interrupt() {
    if (!core_) return;
    std::unique_lock lk(core_->mutex);
    core_->interrupted = true;
    core_->wake_locked(lk);
  }
  void clear_interrupt() {
    if (!core_) return;
    std::lock_guard lk(core_->mutex);
    core_->interrupted = false;
  }

 private:
  static std::function<void()> make_waker(asio::any_io_executor ex, std::shared_ptr<asio::steady_timer> timer) {
    return [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  std::shared_ptr<ThreadQueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_thread_queue() {
  auto core = std::make_shared<ThreadQueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace sk
