// Runs a task on the shared runtime and hands its result to the test thread. The result goes through a
// promise of our own, not through Asio's future (which completes through its system executor: a worker
// still inside that hand-over while the test program ends raced with the executor's teardown).
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "lib/runtime.hpp"

namespace sk::testing {

template <class T>
Task<void> settle(Task<T> t, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p->set_value();
    } else {
      auto r = co_await std::move(t);
      p->set_value(std::move(r));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

// Starts the task on the shared runtime; the future gives its result.
template <class T>
std::future<T> start_task(Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  spawn_task(settle(std::move(t), p));
  return f;
}

// Runs the task and waits for its result.
template <class T>
T run_task(Task<T> t) {
  return start_task(std::move(t)).get();
}

}  // namespace sk::testing
