// Event loops with a thread of their own, apart from the shared runtime's workers.
//
// on_own_thread: a task on a thread made for it, whose loop no other task uses. For work that blocks
// its thread on purpose for short whiles, such as a transfer's loop that waits on its socket itself:
// the shared runtime's workers then never wait for it, and its own steps cost no hand-over between
// the runtime's threads.
//
// OwnLoop: the loop of one object's tasks (an SFTP session's reader and writer, and its transfers),
// which hand their steps to each other on that one thread instead of waking the runtime's workers for
// each. Nothing on it may block.
#pragma once

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>

#include "lib/runtime.hpp"

namespace sk {

// True on the thread of a task started by on_own_thread: the task may block it.
bool may_block_here();

namespace detail {
// A new loop for one thread. Its reactor is set up at once, so that every wake-up of the loop goes
// through the reactor under the loop's lock. A loop without one waits on a condition variable, which
// a thread handing it work signals after letting the lock go: the loop's thread could meanwhile run
// that work, end, and destroy the loop under the signal.
std::shared_ptr<asio::io_context> make_own_loop();
void run_own_loop(const std::shared_ptr<asio::io_context>& loop, bool may_block);

// Starts a task by `spawn(handler)` and resumes the caller with what the handler is given: the task's
// result, or its exception thrown here.
template <class T, class Spawn>
Task<T> await_spawned(Spawn spawn) {
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(spawn, asio::use_awaitable);
  } else {
    auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        spawn, asio::use_awaitable);
    co_return r;
  }
}
}  // namespace detail

// Runs `task` on `ex` and resumes on the caller's executor with its result.
template <class T>
Task<T> on_executor(asio::any_io_executor ex, Task<T> task) {
  co_return co_await detail::await_spawned<T>(
      [ex, &task](auto handler) { asio::co_spawn(ex, std::move(task), std::move(handler)); });
}

// Runs `task` on a new thread's own event loop and resumes on the caller's executor with its result.
// The thread ends with the task and whatever the task left on its loop. Whatever the task hands to
// others to run on its executor (a close, a completion) must be done or moved elsewhere before the
// task ends.
template <class T>
Task<T> on_own_thread(Task<T> task) {
  auto loop = detail::make_own_loop();
  co_return co_await detail::await_spawned<T>([loop, &task](auto handler) {
    asio::co_spawn(*loop, std::move(task), std::move(handler));
    std::thread([loop] { detail::run_own_loop(loop, true); }).detach();
  });
}

class OwnLoop {
 public:
  // Starts the thread; it runs the loop until the loop is let go and has no task left.
  OwnLoop();
  // Lets the loop go: the thread ends once the last task on it has ended (it may be one of them that
  // drops the loop's owner).
  ~OwnLoop();
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  asio::any_io_executor executor() const { return loop_->get_executor(); }

 private:
  std::shared_ptr<asio::io_context> loop_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
};

}  // namespace sk
