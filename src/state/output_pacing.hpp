// The pacing of a terminal session's output by what its page has drawn: the bytes sent to the page
// and not yet reported drawn stay under a high mark; past it the session's reader stops (the SSH
// channel's window then closes, the pseudo-terminal fills and its writer waits) until the page
// reports it has drawn down to the low mark. Both marks follow what the widget draws in a given time,
// and so does the refill point an SSH channel's window follows (in_flight()). Pacing starts with the
// page's first report, so a client that never reports is served as before, under the page channel's
// own backlog bounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace sk {

class OutputPacing {
 public:
  // Not drawn yet: no more output is read past the high mark (what the widget draws in kHighMarkTime,
  // within kHighMarkMin..kHighMarkMax and at least kMarksApart above the low mark)...
  static constexpr size_t kHighMarkMin = 384u << 10;
  static constexpr size_t kHighMarkMax = 1024u << 10;
  static constexpr double kHighMarkTime = 0.1;
  static constexpr size_t kMarksApart = 128u << 10;
  // ...until the page has drawn down to the low mark: what the widget draws in kLowMarkTime at the
  // rate it has been seen drawing while it had plenty to draw, within kLowMarkMin..kLowMarkMax. The page
  // must hold enough to draw through the time a resume takes to reach it (a widget that runs dry
  // between resumes draws more slowly: wide-line floods in the desktop window needed 768 KiB), but
  // whatever it holds is drawn before a Ctrl+C's prompt (short-line floods draw at a quarter of that
  // rate, where 256 KiB is plenty). Measured in the flood benchmark. Until a rate is seen, both
  // marks are at their least.
  static constexpr size_t kLowMarkMin = 256u << 10;
  static constexpr size_t kLowMarkMax = 768u << 10;
  static constexpr double kLowMarkTime = 0.025;
  static_assert(kLowMarkMax + kMarksApart <= kHighMarkMax && kLowMarkMin + kMarksApart <= kHighMarkMin);
  // Below this much in flight (sent and not drawn, and what the server may still send) an SSH
  // channel lets the server send more: what the widget draws in kRefillTime, within
  // kRefillMin..kRefillMax, enough to draw on through the time a report takes to open the window and
  // the output it lets come to reach the page. kRefillMin is a narrowed channel's own
  // (receive_window.hpp).
  static constexpr uint32_t kRefillMin = 64'000;
  static constexpr uint32_t kRefillMax = 1024u << 10;
  static constexpr double kRefillTime = 0.04;
  // While the page has this much sent and not drawn yet, a sender gathers what it reads into whole
  // pieces rather than passing on each read as it comes: the page would draw them no sooner, and a
  // flood read in small bursts (a narrowed SSH window) costs the page a message per burst.
  static constexpr size_t kGatherMark = 256u << 10;

  // The sender (any thread): bytes handed to the page; whether the sender may go on reading.
  bool sent(size_t n);
  // How many more bytes the sender may hand over now: up to the high mark (no bound while pacing is
  // off).
  size_t room() const;
  // While pacing is on: the bytes sent and not drawn yet, and the refill point that follows the
  // drawing rate (what an SSH channel's window follows: receive_window.hpp).
  struct InFlight {
    uint64_t undrawn = 0;
    uint32_t refill = kRefillMin;
  };
  std::optional<InFlight> in_flight() const;
  // The sender, after it was told to stop: `fn` runs once (at once on this thread when there is room
  // already; else on the thread of the report or of end()) when the low mark is reached or pacing ends.
  void when_room(std::function<void()> fn);
  // A reader thread that was told to stop: waits until the low mark is reached or pacing ends.
  void wait_for_room();
  // The page's report (interface thread): the bytes of the session's output drawn so far, in all.
  // The first report starts pacing; a report lower than an earlier one changes nothing. `at`: when it
  // came (the tests' own clock).
  void drawn(uint64_t total);
  void drawn(uint64_t total, std::chrono::steady_clock::time_point at);
  // The marks in effect.
  size_t low_mark() const;
  size_t high_mark() const;
  // Pacing ends for good (the session is closing): a stopped sender goes on, and reads unpaced.
  void end();
  // Whether the page has at least the gather mark to draw besides the `gathered` bytes (counted as
  // sent) that a sender still holds; never while pacing is off.
  bool page_busy(size_t gathered) const;
  // Runs `fn` (on the report's thread, outside the pacing's lock) after every report, so that a sender
  // that gathers can pass on what it holds once the page is no longer busy.
  void on_report(std::function<void()> fn);

 private:
  bool room_locked() const;
  bool at_low_mark_locked() const;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t sent_ = 0;
  uint64_t drawn_ = 0;
  bool reported_ = false;
  bool ended_ = false;
  std::function<void()> waiter_;
  std::function<void()> report_listener_;
  // The widget's drawing rate, seen between reports while it had at least kBusyBytes to draw (under
  // the least high mark, so that a widget held at the least marks is still seen).
  static constexpr size_t kBusyBytes = 192u << 10;
  std::chrono::steady_clock::time_point last_report_{};
  uint64_t last_undrawn_ = 0;
  double busy_bytes_ = 0, busy_seconds_ = 0;
  size_t low_mark_ = kLowMarkMin;
  size_t high_mark_ = kHighMarkMin;
  uint32_t refill_ = kRefillMin;
};

}  // namespace sk
