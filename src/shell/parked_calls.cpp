/*
 * Keeps the waiting calls in one deque per lane, each with a running sum of its text sizes.
 * Pushing adds text.size() and taking out subtracts it, so a text must keep its length while
 * parked. Pushing refuses nothing: the bound holds only if the caller asks full() first.
 */
#include "shell/parked_calls.hpp"

#include "lib/limits.hpp"

namespace sk {

size_t ParkedCalls::size() const {
  size_t n = 0;
  for (auto& lane : lanes_) n += lane.calls.size();
  return n;
}

bool ParkedCalls::full(CallWait of) const {
  const Lane& lane = lane_of(of);
  size_t n = lane.calls.size();
  // The byte bound is skipped at n = 0, so one oversized text gets in; at n = 1 it already makes
  // the lane full.
  return n >= limits::kBridgeParkedCalls || (n != 0 && lane.bytes >= limits::kBridgeParkedBytes);
}

bool ParkedCalls::holds_close(const std::string& group, const std::string& session) const {
  for (auto& lane : lanes_)
    for (auto& call : lane.calls)
      if (call.closes && call.group == group && call.session == session) return true;
  return false;
}

void ParkedCalls::push_back(ParkedCall call) {
  Lane& lane = lane_of(call.lane);
  lane.bytes += call.text.size();
  lane.calls.push_back(std::move(call));
}

void ParkedCalls::push_front(ParkedCall call) {
  Lane& lane = lane_of(call.lane);
  lane.bytes += call.text.size();
  lane.calls.push_front(std::move(call));
}

ParkedCall ParkedCalls::take_front(CallWait of) {
  Lane& lane = lane_of(of);
  // The lane must not be empty: front() on an empty deque is undefined.
  ParkedCall call = std::move(lane.calls.front());
  lane.calls.pop_front();
  lane.bytes -= call.text.size();
  return call;
}

// The order holds within a lane; the result lists one lane after another, not by arrival across
// lanes.
std::vector<ParkedCall> ParkedCalls::take_unless(const std::function<bool(const ParkedCall&)>& keep) {
  std::vector<ParkedCall> taken;
  for (auto& lane : lanes_) {
    std::deque<ParkedCall> kept;
    for (auto& call : lane.calls) {
      if (keep(call)) {
        kept.push_back(std::move(call));
      } else {
        // Subtracted before the move, which would leave the text without its size.
        lane.bytes -= call.text.size();
        taken.push_back(std::move(call));
      }
    }
    lane.calls = std::move(kept);
  }
  return taken;
}

void ParkedCalls::clear() {
  for (auto& lane : lanes_) {
    lane.calls.clear();
    lane.bytes = 0;
  }
}

}  // namespace sk
