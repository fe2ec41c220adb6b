#include "shell/parked_calls.hpp"

#include "lib/limits.hpp"

namespace sk {

size_t ParkedCalls::size() const {
  size_t n = 0;
  for (auto& lane : lanes_) n += lane.size();
  return n;
}

bool ParkedCalls::full() const {
  size_t n = size();
  return n >= limits::kBridgeParkedCalls || (n != 0 && bytes_ >= limits::kBridgeParkedBytes);
}

void ParkedCalls::push_back(ParkedCall call) {
  bytes_ += call.text.size();
  auto& lane = of(call.lane);
  lane.push_back(std::move(call));
}

void ParkedCalls::push_front(ParkedCall call) {
  bytes_ += call.text.size();
  auto& lane = of(call.lane);
  lane.push_front(std::move(call));
}

ParkedCall ParkedCalls::take_front(CallWait lane) {
  auto& q = of(lane);
  ParkedCall call = std::move(q.front());
  q.pop_front();
  bytes_ -= call.text.size();
  return call;
}

std::vector<ParkedCall> ParkedCalls::take_unless(const std::function<bool(const ParkedCall&)>& keep) {
  std::vector<ParkedCall> taken;
  for (auto& lane : lanes_) {
    std::deque<ParkedCall> kept;
    for (auto& call : lane) {
      if (keep(call)) {
        kept.push_back(std::move(call));
      } else {
        bytes_ -= call.text.size();
        taken.push_back(std::move(call));
      }
    }
    lane = std::move(kept);
  }
  return taken;
}

void ParkedCalls::clear() {
  for (auto& lane : lanes_) lane.clear();
  bytes_ = 0;
}

}  // namespace sk
