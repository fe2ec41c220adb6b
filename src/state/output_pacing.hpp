// The pacing of a terminal session's output by what its page has drawn: the bytes sent to the page
// and not yet reported drawn stay under a high mark; past it the session's reader stops (the SSH
// channel's window then closes, the pseudo-terminal fills and its writer waits) until the page
// reports it has drawn down to the low mark. Pacing starts with the page's first report, so a client
// that never reports is served as before, under the page channel's own backlog bounds.
//
// The marks are worth a time of drawing at the rate the page has shown it draws, so that what waits
// past a Ctrl+C (or before a typed key's echo) takes about the same time to draw on a slow page as on
// a fast one; until the page has shown its rate, and never above them, they are the most marks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sk {

class OutputPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // The most marks: not drawn yet, no more output is read past this...
  static constexpr size_t kHighMark = 1024u << 10;
  // ...until the page has drawn down to this. Measured in the flood benchmark against 256/64 KiB and
  // 64/32 KiB: the widget draws faster (its queue never runs dry between reports).
  static constexpr size_t kLowMark = 256u << 10;
  // Once the page has shown its rate, the high mark is worth this much drawing at it and the low
  // mark half of that...
  static constexpr std::chrono::milliseconds kDrawingAhead{60};
  // ...but the high mark is never less than this: a page drawing slowly still gets its output in
  // pieces worth sending, and its queue does not run dry while a report travels.
  static constexpr size_t kLeastHighMark = 256u << 10;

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
  // The page's report (interface thread): the bytes of the session's output drawn so far, in all,
  // at `now`. The first report starts pacing; a report lower than an earlier one changes nothing, and
  // one above what was sent counts as all that was sent.
  void drawn(uint64_t total, Clock::time_point now = Clock::now());
  // Pacing ends for good (the session is closing): a stopped sender goes on, and reads unpaced.
  void end();

  // The marks now.
  size_t high_mark() const;
  size_t low_mark() const;

 private:
  bool room_locked() const;
  bool resumes_locked() const;
  size_t high_locked() const;
  size_t low_locked() const;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t sent_ = 0;
  uint64_t drawn_ = 0;
  bool reported_ = false;
  bool ended_ = false;
  std::function<void()> waiter_;
  // The page's drawing rate: bytes drawn and the time taken, over the intervals between two reports
  // in which the page had, from the first, at least as much to draw as it then drew (it drew all
  // along); older intervals count less and less.
  Clock::time_point last_report_{};
  uint64_t undrawn_at_last_report_ = 0;
  double busy_bytes_ = 0;
  double busy_seconds_ = 0;
};

}  // namespace sk
