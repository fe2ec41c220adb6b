// A step of opening a connection or a session, raced against the user's close.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "lib/mailbox.hpp"
#include "lib/runtime.hpp"

namespace sk {

// "conexão cancelada": the opening that ssh_close ended.
inline constexpr const char* kSshCancelledText = "conexão cancelada";

namespace detail {
// What the work ended with: its value, or the exception it ended with, raised again in the task that
// waits for it (where a command's failure becomes its answer). Neither: cancelled first.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
Task<void> deliver_into(Task<T> work, std::shared_ptr<Mailbox<Outcome<T>>> box) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(work));
  } catch (...) {
    // A descriptor or thread the system refused ends the work, not the opening waiting for it.
    out.error = std::current_exception();
  }
  box->push(std::move(out));
}
}  // namespace detail

// The work's value, or none when the token is cancelled first (at once when it already is). Work that
// loses the race runs on to its own end (each step of an opening is bounded by the connect deadline or
// ends with its connection) and its value is dropped. An exception the work ends with is raised here.
// The work runs on the caller's executor, so a caller on a strand keeps its objects on that strand.
// Without a token, simply the work.
template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> work, std::shared_ptr<CancelToken> token) {
  if (!token) {
    T v = co_await std::move(work);
    co_return std::optional<T>(std::move(v));
  }
  if (token->cancelled()) co_return std::nullopt;
  auto box = make_mailbox<detail::Outcome<T>>();
  spawn_task(co_await asio::this_coro::executor, detail::deliver_into<T>(std::move(work), box));
  auto on_cancel = [box] { box->push(detail::Outcome<T>{}); };
  uint64_t id = token->on_cancel(on_cancel);
  auto first = co_await box->pop();
  token->remove(id);
  if (first && first->error && !token->cancelled()) std::rethrow_exception(first->error);
  if (!first || !first->value || token->cancelled()) co_return std::nullopt;
  co_return std::move(first->value);
}

}  // namespace sk
