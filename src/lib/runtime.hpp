// The shared asynchronous runtime: an io_context run by N worker threads, the pools of blocking work,
// and the helpers commands use to start tasks and to move blocking work off the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/fatal.hpp"
#include "lib/guarded.hpp"

namespace sk {

template <class T = void>
using Task = asio::awaitable<T>;

// A point on the monotonic clock: deadlines.
using SteadyTime = std::chrono::steady_clock::time_point;

// The wall clock in whole seconds since 1970 (0 before it): the dates files keep.
inline uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : uint64_t(secs);
}

class Runtime {
 public:
  // The process-wide runtime, started on first use with one worker per core (at least 2).
  static Runtime& get();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Blocking work runs on pools of its own kind, each bounded, so that work of one kind that hangs (a
  // name server that never answers, a slow disk under a transfer) holds no thread another kind needs.
  // Whatever has no pool of its own below (loading a key file or a library, a child's listing).
  asio::thread_pool& blocking() { return pool_; }
  // Name resolution (kLookupThreads): a look-up given up at its deadline keeps only one of these.
  asio::thread_pool& lookups() { return lookups_; }
  // The local file work of transfers: reads, writes and flushes of downloads and uploads.
  asio::thread_pool& transfers() { return transfers_; }
  // Key derivations (Argon2id), each a large piece of memory and of processor time.
  asio::thread_pool& key_derivations() { return key_derivations_; }
  // The file work of the data folder's own files that the calls waiting on nothing that lasts read
  // and write (the workspace, the trust store): one thread, so that it runs in the order it was
  // asked, which is the page's order.
  asio::thread_pool& quick_files() { return quick_files_; }
  // The file work on paths the user chose (lib/user_file_work.hpp): a disk the user picks may stand
  // still, so it never shares a thread with the data folder's files.
  asio::thread_pool& user_files() { return user_files_; }

  static constexpr unsigned kLookupThreads = 8;
  static constexpr unsigned kUserFileThreads = 4;

  void stop();

 private:
  Runtime();
  ~Runtime();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  asio::thread_pool lookups_;
  asio::thread_pool transfers_;
  asio::thread_pool key_derivations_;
  asio::thread_pool quick_files_;
  asio::thread_pool user_files_;
  std::vector<std::thread> threads_;
};

// Starts a detached task on the runtime. A fatal error inside it is recorded and ends only the task.
void spawn_task(Task<void> task);
void spawn_task(asio::any_io_executor ex, Task<void> task);

// Runs fn on `pool` and resumes on the caller's executor with its result.
template <class F>
auto run_blocking_on(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto* on = &pool;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [fn = std::move(fn), ex, on](auto handler) mutable {
          asio::post(*on, [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
            run_guarded(fn);
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    auto* slot = &out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [fn = std::move(fn), ex, slot, on](auto handler) mutable {
          asio::post(*on, [fn = std::move(fn), ex, slot, handler = std::move(handler)]() mutable {
            run_guarded([&] { slot->emplace(fn()); });
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (!out) fatal("blocking work ended with a fatal error");
    co_return std::move(*out);
  }
}

// Runs fn on the general blocking pool (Runtime::blocking).
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  return run_blocking_on(Runtime::get().blocking(), std::move(fn));
}

// Runs fn on the quick lane's file thread (Runtime::quick_files): for the data folder's own files only.
template <class F>
auto run_quick_file_work(F fn) -> Task<std::invoke_result_t<F>> {
  return run_blocking_on(Runtime::get().quick_files(), std::move(fn));
}

// Sleeps for the given time on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A one-shot, sticky cancellation: the way a Close reaches a step that waits on something else (a
// socket read, a TLS handshake). The closer calls cancel() from any thread. For the time it waits, the
// step registers a callback that makes the wait end (it posts the close of its socket to its own
// executor, so the pending operation fails) and removes it afterwards:
//
//   auto id = token->on_cancel([ex, watch] { asio::post(ex, [watch] { watch->close_socket(); }); });
//   auto r = co_await step(...);   // ends with an error once the socket is closed
//   token->remove(id);
//   if (token->cancelled()) ...    // the step was cancelled, whatever it answered
//
// Callbacks run on the cancelling thread under the token's lock: they must be short and must not use
// the token. remove() returns only once that callback is not running, so after it the step may let
// its executor end. A callback registered after cancel() runs at once, on the registering thread.
class CancelToken {
 public:
  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Runs cb on cancel (or now, when already cancelled). Returns an id for remove() (0 when it ran now).
  uint64_t on_cancel(std::function<void()> cb);
  void remove(uint64_t id);

 private:
  struct Callbacks {
    uint64_t next = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> list;
  };
  std::atomic<bool> cancelled_{false};
  Guarded<Callbacks> callbacks_;
};

// A mutex for tasks, held across waits. Waiters get it in the order they asked (a capacity-1 channel).
// A holder that ended with a fatal error leaves it broken.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() {
      if (m_ && std::uncaught_exceptions() > 0) m_->broken_ = true;
      release();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) {
        auto* m = std::exchange(m_, nullptr);
        asio::error_code ec;
        m->slot_.try_receive([](asio::error_code, int) {});
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : slot_(Runtime::get().executor(), 1) {}
  explicit AsyncMutex(T value) : slot_(Runtime::get().executor(), 1), value_(std::move(value)) {}

  Task<Guard> lock() {
    // A free lock is taken at once, without a turn through the scheduler (which may resume the task on
    // another thread). It is free only while nobody waits: a release hands the slot straight to the
    // first waiter, so the order of asking still holds.
    if (!slot_.try_send(asio::error_code{}, 0)) {
      waiting_.fetch_add(1);
      struct Waited {
        std::atomic<size_t>& n;
        ~Waited() { n.fetch_sub(1); }
      } waited{waiting_};
      co_await slot_.async_send(asio::error_code{}, 0, asio::use_awaitable);
    }
    if (broken_) {
      slot_.try_receive([](asio::error_code, int) {});
      fatal("an asynchronous lock whose holder failed was taken again");
    }
    co_return Guard(this);
  }
  // Without waiting; empty when held.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(asio::error_code{}, 0)) return std::nullopt;
    return Guard(this);
  }
  // Unsynchronised access for set-up before sharing.
  T& unsafe_value() { return value_; }
  // How many callers wait for the lock at this moment (it may change at once): what a holder can see
  // of who waits behind it.
  size_t waiting() const { return waiting_.load(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
  std::atomic<size_t> waiting_{0};
  T value_{};
  bool broken_ = false;
};

struct Unit {};

}  // namespace sk
