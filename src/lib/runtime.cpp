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
  callbacks_.with([&](Callbacks& c) {
    if (cancelled_.exchange(true)) return;
    for (auto& [id, cb] : c.list) run_guarded(cb);
    c.list.clear();
  });
}

uint64_t CancelToken::on_cancel(std::function<void()> cb) {
  uint64_t id = callbacks_.with([&](Callbacks& c) -> uint64_t {
    if (cancelled_.load()) return 0;
    c.list.emplace_back(c.next, std::move(cb));
    return c.next++;
  });
  if (id == 0) run_guarded(cb);
  return id;
}

void CancelToken::remove(uint64_t id) {
  callbacks_.with([&](Callbacks& c) { std::erase_if(c.list, [id](auto& p) { return p.first == id; }); });
}

}  // namespace sk
