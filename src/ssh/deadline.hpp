// The connect deadline: waiting for a task no longer than until a point in time. Internal to src/ssh.
#pragma once

#include <memory>
#include <optional>

#include "lib/runtime.hpp"
#include "ssh/owner_thread.hpp"

namespace sk {

namespace detail {
template <class T>
Task<void> deliver_to(Task<T> task, std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, T)>> out) {
  auto v = co_await std::move(task);
  out->try_send(asio::error_code{}, std::move(v));
}
}  // namespace detail

// Runs `task` on its own and gives its value if it comes before the deadline. The task is not
// stopped when the deadline passes first: it runs to its end and its value is dropped.
template <class T>
Task<std::optional<T>> await_until(Task<T> task, SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  using Ch = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Ch>(ex, 1);
  spawn_task(detail::deliver_to<T>(std::move(task), out));
  asio::steady_timer timer(ex, deadline);
  auto receive = out->async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  auto which = co_await (std::move(receive) || std::move(expire));
  if (which.index() == 0) co_return std::optional<T>(std::move(std::get<0>(which)));
  co_return std::nullopt;
}

}  // namespace sk
