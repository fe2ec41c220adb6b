// A task on a thread of its own: an event loop that no other task uses, run by one thread made for
// it. For work that blocks its thread on purpose for short whiles, such as a transfer's loop that
// waits on its socket itself: the shared runtime's workers then never wait for it, and its own steps
// cost no hand-over between the runtime's threads.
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
void run_own_loop(const std::shared_ptr<asio::io_context>& loop);
}

// Runs `task` on a new thread's own event loop and resumes on the caller's executor with its result
// (an exception of the task is thrown here). The thread ends with the task and whatever the task
// left on its loop. Whatever the task hands to others to run on its executor (a close, a
// completion) must be done or moved elsewhere before the task ends.
template <class T>
Task<T> on_own_thread(Task<T> task) {
  auto loop = std::make_shared<asio::io_context>(1);
  auto start = [loop, &task](auto handler) {
    asio::co_spawn(*loop, std::move(task), std::move(handler));
    std::thread([loop] { detail::run_own_loop(loop); }).detach();
  };
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(start, asio::use_awaitable);
  } else {
    auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        start, asio::use_awaitable);
    co_return r;
  }
}

}  // namespace sk
