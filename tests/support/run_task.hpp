// Runs a task on the shared runtime and waits for its result on the test thread.
#pragma once

#include <asio/use_future.hpp>

#include "lib/runtime.hpp"

namespace sk::testing {

template <class T>
T run_task(Task<T> t) {
  auto fut = asio::co_spawn(Runtime::get().executor(), std::move(t), asio::use_future);
  return fut.get();
}

}  // namespace sk::testing
