// The pacing of a terminal session's output by what its page has drawn: the bytes sent to the page
// and not yet reported drawn stay under a high mark; past it the session's reader stops (the SSH
// channel's window then closes, the pseudo-terminal fills and its writer waits) until the page
// reports it has drawn down to the low mark. Pacing starts with the page's first report, so a client
// that never reports is served as before, under the page channel's own backlog bounds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sk {

class OutputPacing {
 public:
  // Not drawn yet: no more output is read past this...
  static constexpr size_t kHighMark = 1024u << 10;
  // ...until the page has drawn down to this. Measured in the flood benchmark against 256/64 KiB and
  // 64/32 KiB: the widget draws faster (its queue never runs dry between reports) and Ctrl+C stops no
  // later, since what waits past an interrupt is mostly the SSH window (about 1.2 MB in libssh).
  static constexpr size_t kLowMark = 256u << 10;

  // The sender (any thread): bytes handed to the page; whether the sender may go on reading.
  bool sent(size_t n);
  // How many more bytes the sender may hand over now: up to the high mark (no bound while pacing is
  // off).
  size_t room() const;
  // The sender, after it was told to stop: `fn` runs once (at once on this thread when there is room
  // already; else on the thread of the report or of end()) when the low mark is reached or pacing ends.
  void when_room(std::function<void()> fn);
  // A reader thread that was told to stop: waits until the low mark is reached or pacing ends.
  void wait_for_room();
  // The page's report (interface thread): the bytes of the session's output drawn so far, in all.
  // The first report starts pacing; a report lower than an earlier one changes nothing.
  void drawn(uint64_t total);
  // Pacing ends for good (the session is closing): a stopped sender goes on, and reads unpaced.
  void end();

 private:
  bool room_locked() const;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t sent_ = 0;
  uint64_t drawn_ = 0;
  bool reported_ = false;
  bool ended_ = false;
  std::function<void()> waiter_;
};

}  // namespace sk
