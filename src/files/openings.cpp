#include "files/openings.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sk {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::vector<std::shared_ptr<CancelToken>>> by_id;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

FileOpening::FileOpening(std::string session_id) : id_(std::move(session_id)) {
  auto& r = registry();
  std::lock_guard hold(r.lock);
  r.by_id[id_].push_back(token_);
}

FileOpening::~FileOpening() {
  auto& r = registry();
  std::lock_guard hold(r.lock);
  auto it = r.by_id.find(id_);
  if (it == r.by_id.end()) return;
  std::erase(it->second, token_);
  if (it->second.empty()) r.by_id.erase(it);
}

void cancel_file_openings(const std::string& session_id) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    auto& r = registry();
    std::lock_guard hold(r.lock);
    auto it = r.by_id.find(session_id);
    if (it != r.by_id.end()) tokens = it->second;
  }
  for (auto& t : tokens) t->cancel();
}

}  // namespace sk
