// The long calls of one page that wait for their turn to start: their messages' texts, in the order
// they came, within a bound by count and by bytes. The texts may carry passwords (the calls'
// arguments): each is wiped when it leaves. Interface thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "lib/secret_string.hpp"

namespace sk {

class ParkedCalls {
 public:
  ParkedCalls() = default;
  ParkedCalls(const ParkedCalls&) = delete;
  ParkedCalls& operator=(const ParkedCalls&) = delete;
  ~ParkedCalls() { clear(); }

  bool empty() const { return texts_.empty(); }
  // limits::kBridgeParkedCalls of them, or limits::kBridgeParkedBytes (one is taken whatever its size).
  bool full() const;
  void push_back(std::string_view text);
  // Back at the front: the first one, which could not start after all.
  void push_front(std::string_view text);
  // Runs fn with the first text and removes it (wiped once fn returns).
  template <class F>
  void take_front(F&& fn) {
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    bytes_ -= text.size();
    fn(std::string_view(text));
    wipe(text);
  }
  void clear();

 private:
  std::deque<std::string> texts_;
  size_t bytes_ = 0;
};

}  // namespace sk
