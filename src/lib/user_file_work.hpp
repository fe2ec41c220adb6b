// The file work on paths the user chose: exports and imports, saved texts and pictures, image reads
// and import previews. It runs on a pool of its own (Runtime::user_files), apart from the data
// folder's files, so that a disk the user picks that stands still (a network folder, a stick) holds
// none of the program's own saves. The work on one path runs in the order it was asked, one piece at
// a time (a picture saved and then read back in one write reads the new picture); work on other
// paths runs beside it, as far as the pool's threads go.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "lib/runtime.hpp"

namespace sk {

namespace detail {
// Runs job on the user files' pool after the work asked before on the same path; `done` is then
// posted to `ex`.
void post_user_file_work(const std::string& path, std::function<void()> job, asio::any_io_executor ex,
                         std::function<void()> done);
}  // namespace detail

// Runs fn on the user files' pool in the order of the work on `path`, and resumes on the caller's
// executor with its result.
template <class F>
auto run_user_file_work(std::string path, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::conditional_t<std::is_void_v<R>, Unit, R>> out;
  auto* slot = &out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&path, work = std::make_shared<F>(std::move(fn)), ex, slot](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = [work, slot] {
          run_guarded([&] {
            if constexpr (std::is_void_v<R>) {
              (*work)();
              slot->emplace();
            } else {
              slot->emplace((*work)());
            }
          });
        };
        detail::post_user_file_work(path, std::move(job), ex, [shared] { (*shared)(); });
      },
      asio::use_awaitable);
  if (!out) fatal("file work ended with a fatal error");
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace sk
