// Runs a task on a strand of its own: its steps, and those of every task it awaits, never run on
// two runtime threads at once, while other tasks (other sessions, other commands) go on in parallel.
// Asio's channels and awaitable operators are then never raced by their own completions.
#pragma once

#include "lib/runtime.hpp"

namespace sk {

template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(Runtime::get().io());
  auto r = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return r;
}

inline Task<void> on_own_strand(Task<void> task) {
  auto strand = asio::make_strand(Runtime::get().io());
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace sk
