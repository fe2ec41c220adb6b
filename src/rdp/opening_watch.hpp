// What ends an opening step that waits on the network: a Close from the user, or the connection's
// deadline. Either closes the connection in use on the session's own runtime, so the pending step
// ends at once; the caller then tells which of the two it was.
#pragma once

#include <functional>
#include <memory>

#include "lib/runtime.hpp"

namespace sk {

class OpeningWatch {
 public:
  // Watches `token` (the session's Close) and `deadline` on the session's executor `ex`.
  OpeningWatch(CancelToken& token, asio::any_io_executor ex, SteadyTime deadline);
  OpeningWatch(const OpeningWatch&) = delete;
  OpeningWatch& operator=(const OpeningWatch&) = delete;
  ~OpeningWatch() { stop(); }

  // What a Close or the deadline closes from now on.
  void watch(std::function<void()> close_io);
  // Nothing is closed after this (a close already posted finds nothing to close).
  void stop();

  // The user's time on a question is not the server's: while paused the deadline does not run, and
  // on resuming it moves on by the time the question took.
  void pause();
  void resume();

  // A Close has arrived.
  bool closed() const { return token_.cancelled(); }
  // The deadline has passed (and closed what was watched).
  bool expired() const { return target_->expired; }
  SteadyTime deadline() const { return deadline_; }

 private:
  struct Target {
    std::function<void()> close_io;
    bool expired = false;
  };
  void arm();

  CancelToken& token_;
  std::shared_ptr<Target> target_;
  uint64_t id_ = 0;
  asio::steady_timer timer_;
  SteadyTime deadline_;
  SteadyTime paused_at_{};
  bool paused_ = false;
  bool stopped_ = false;
};

// Returns once `token` is cancelled (or throws when the wait itself is cancelled).
Task<void> until_cancelled(CancelToken& token);

}  // namespace sk
