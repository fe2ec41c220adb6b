// The connections an FTP session's operations are using (control, data, a listening socket): the
// end of the session closes them all at once, each on the executor of the operation using it (so
// never beside a read or write of that operation), and none is taken in after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "lib/guarded.hpp"
#include "lib/runtime.hpp"

namespace sk {

class FtpOpenConnections : public std::enable_shared_from_this<FtpOpenConnections> {
 public:
  // Takes in `close`, to be run on `ex`: an id, or 0 (and nothing taken in) when the session has
  // ended.
  uint64_t add(asio::any_io_executor ex, std::function<void()> close);
  // After it, the close of `id` does not run (it may be running now: remove waits for its end).
  void remove(uint64_t id);
  // The close of `id` runs on `ex` from now on: the executor of the operation that has begun to use
  // the connection. A close already posted elsewhere moves there before it runs.
  void move(uint64_t id, asio::any_io_executor ex);
  // Marks the session ended and posts every close taken in.
  void end();
  bool ended() const;

 private:
  void run_close(uint64_t id, const asio::any_io_executor& posted_to);
  void post_close(uint64_t id, asio::any_io_executor ex);
  struct Entry {
    asio::any_io_executor ex;
    std::function<void()> close;
  };
  struct State {
    bool ended = false;
    uint64_t next = 1;
    std::map<uint64_t, Entry> entries;
  };
  mutable Guarded<State> state_;
};

// One connection's place in a session's open connections, given back when it goes.
class FtpConnectionWatch {
 public:
  FtpConnectionWatch() = default;
  FtpConnectionWatch(const FtpConnectionWatch&) = delete;
  FtpConnectionWatch& operator=(const FtpConnectionWatch&) = delete;
  ~FtpConnectionWatch() { reset(); }
  // False when the session has ended (nothing is watched then).
  bool watch(std::shared_ptr<FtpOpenConnections> set, asio::any_io_executor ex, std::function<void()> close);
  // The close runs on `ex` from now on (FtpOpenConnections::move).
  void move(asio::any_io_executor ex);
  void reset();

 private:
  std::shared_ptr<FtpOpenConnections> set_;
  uint64_t id_ = 0;
};

}  // namespace sk
