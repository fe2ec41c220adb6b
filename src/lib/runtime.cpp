#include "lib/runtime.hpp"

namespace sk {

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();  // lives until the process ends
  return *rt;
}

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)), pool_(std::max(4u, std::thread::hardware_concurrency())) {
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        bool ok = run_guarded([this] { io_.run(); });
        if (ok) break;  // stopped
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  pool_.join();
}

void spawn_task(Task<void> task) { spawn_task(Runtime::get().executor(), std::move(task)); }

void spawn_task(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    run_guarded([&] { std::rethrow_exception(e); });
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void CancelToken::cancel() {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(mutex_);
    if (cancelled_.exchange(true)) return;
    cbs.swap(callbacks_);
  }
  for (auto& [id, cb] : cbs) run_guarded(cb);
}

uint64_t CancelToken::on_cancel(std::function<void()> cb) {
  {
    std::lock_guard lk(mutex_);
    if (!cancelled_) {
      uint64_t id = next_++;
      callbacks_.emplace_back(id, std::move(cb));
      return id;
    }
  }
  run_guarded(cb);
  return 0;
}

void CancelToken::remove(uint64_t id) {
  std::lock_guard lk(mutex_);
  std::erase_if(callbacks_, [id](auto& p) { return p.first == id; });
}

}  // namespace sk
