// The openings of one kind of session still under way, by session id: each is registered from the
// moment its call came, so that a close naming the id cancels it wherever it is (waiting for its
// turn, connecting, logging in, at a trust prompt).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/guarded.hpp"
#include "lib/runtime.hpp"

namespace sk {

class OpeningRegistry;

// One opening: registered while it lives.
class Opening {
 public:
  Opening(OpeningRegistry& registry, std::string session_id);
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  const std::shared_ptr<CancelToken>& token() const { return token_; }
  bool cancelled() const { return token_->cancelled(); }
  const std::string& session_id() const { return id_; }
  // Where its call came among the calls of every registry (OpeningRegistry::mark).
  uint64_t order() const { return order_; }

 private:
  OpeningRegistry& registry_;
  std::string id_;
  std::shared_ptr<CancelToken> token_ = CancelToken::make();
  uint64_t order_;
};

class OpeningRegistry {
 public:
  std::shared_ptr<Opening> begin(std::string session_id) {
    return std::make_shared<Opening>(*this, std::move(session_id));
  }
  // Cancels every opening registered under the id; whether there was one.
  bool cancel(const std::string& session_id);
  // Whether an opening is registered under the id.
  bool has(const std::string& session_id) const;
  size_t size() const;
  // A mark later than every opening begun so far and earlier than every one begun after it: what a
  // close that came now ends is what was opened before its mark.
  static uint64_t mark();

 private:
  friend class Opening;
  Guarded<std::unordered_map<std::string, std::vector<std::shared_ptr<CancelToken>>>> by_id_;
};

}  // namespace sk
