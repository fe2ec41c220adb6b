// A step of opening a connection or a session, raced against the user's close.
#pragma once

#include <memory>
#include <optional>

#include "lib/mailbox.hpp"
#include "lib/runtime.hpp"

namespace sk {

// "conexão cancelada": the opening that ssh_close ended.
inline constexpr const char* kSshCancelledText = "conexão cancelada";

namespace detail {
template <class T>
Task<void> deliver_into(Task<T> work, std::shared_ptr<Mailbox<std::optional<T>>> box) {
  T v = co_await std::move(work);
  box->push(std::optional<T>(std::move(v)));
}
}  // namespace detail

// The work's value, or none when the token is cancelled first (at once when it already is). Work that
// loses the race runs on to its own end (each step of an opening is bounded by the connect deadline or
// ends with its connection) and its value is dropped. Without a token, simply the work.
template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> work, std::shared_ptr<CancelToken> token) {
  if (!token) {
    T v = co_await std::move(work);
    co_return std::optional<T>(std::move(v));
  }
  if (token->cancelled()) co_return std::nullopt;
  auto box = make_mailbox<std::optional<T>>();
  spawn_task(detail::deliver_into<T>(std::move(work), box));
  auto on_cancel = [box] { box->push(std::nullopt); };
  uint64_t id = token->on_cancel(on_cancel);
  auto first = co_await box->pop();
  token->remove(id);
  if (!first || !*first || token->cancelled()) co_return std::nullopt;
  co_return std::move(*first);
}

}  // namespace sk
