/*
 * Holds the replaceable clock that paces the copy loop, one for the process, and turns byte counts
 * into channel messages.
 */
#include "files/progress.hpp"

namespace sk {

std::atomic<ProgressClock>& progress_clock() {
  static std::atomic<ProgressClock> clock{[] { return std::chrono::steady_clock::now(); }};
  return clock;
}

void send_progress(PageChannel& channel, uint64_t done, uint64_t total) {
  Json m = Json::object();
  m["done"] = done;
  m["total"] = total;
  channel.send(m);
}

}  // namespace sk
