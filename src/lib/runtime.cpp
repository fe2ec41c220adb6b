#include "lib/runtime.hpp"

#include <openssl/crypto.h>

#include "lib/wiped_frees.hpp"

namespace sk {

namespace {

// The crypto library must not clean itself up at exit: the runtime's workers and the SSH owner
// threads live until the process ends, and a thread still inside the library (or ending, with its
// per-thread random generators) while it tears down its global state crashes or loses memory. Set in
// the first initialisation, before any other use; runtime.cpp is linked into every program. Before
// it, the library's allocator is set to one that wipes what it frees (it can be set only before the
// library's first allocation). Its configuration file is read here too, while the process has no
// other thread: the library opens it without close-on-exec, and read at the first TLS connection
// instead it could reach a process the window starts at that moment.
__attribute__((constructor(101))) void crypto_without_exit_cleanup() {
  wipe_crypto_frees();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

}  // namespace

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();  // lives until the process ends
  return *rt;
}

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)),
      pool_(std::max(4u, std::thread::hardware_concurrency())),
      lookups_(kLookupThreads),
      transfers_(std::max(4u, std::thread::hardware_concurrency())),
      key_derivations_(std::max(2u, std::thread::hardware_concurrency() / 4)),
      quick_files_(1),
      user_files_(kUserFileThreads) {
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
  transfers_.join();
  key_derivations_.join();
  quick_files_.join();
  // Nor is a disk the user picked that stands still.
  user_files_.stop();
  // A look-up that hangs is not waited for.
  lookups_.stop();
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
