#include "shell/parked_calls.hpp"

#include "lib/limits.hpp"

namespace sk {

bool ParkedCalls::full() const {
  return texts_.size() >= limits::kBridgeParkedCalls || (!texts_.empty() && bytes_ >= limits::kBridgeParkedBytes);
}

void ParkedCalls::push_back(std::string_view text) {
  texts_.emplace_back(text);
  bytes_ += text.size();
}

void ParkedCalls::push_front(std::string_view text) {
  texts_.emplace_front(text);
  bytes_ += text.size();
}

void ParkedCalls::clear() {
  for (auto& text : texts_) wipe(text);
  texts_.clear();
  bytes_ = 0;
}

}  // namespace sk
