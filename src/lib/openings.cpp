/*
 * Files each opening's cancel token under its session id from constructor to destructor, so
 * cancel() can reach it by id.
 */
#include "lib/openings.hpp"

#include <algorithm>

namespace sk {

using ById = std::unordered_map<std::string, std::vector<std::shared_ptr<CancelToken>>>;

namespace {
// One counter for all registries, so openings of different registries can be ordered against each
// other.
std::atomic<uint64_t> next_order{1};
}  // namespace

uint64_t OpeningRegistry::mark() { return next_order.fetch_add(1); }

Opening::Opening(OpeningRegistry& registry, std::string session_id)
    : registry_(registry), id_(std::move(session_id)), order_(OpeningRegistry::mark()) {
  registry_.by_id_.with([&](ById& m) { m[id_].push_back(token_); });
}

Opening::~Opening() {
  registry_.by_id_.with([&](ById& m) {
    auto it = m.find(id_);
    if (it == m.end()) return;
    // Removes this opening's token only; the id goes with its last token, which has() relies on.
    std::erase(it->second, token_);
    if (it->second.empty()) m.erase(it);
  });
}

bool OpeningRegistry::cancel(const std::string& session_id) {
  auto tokens = by_id_.with([&](ById& m) {
    auto it = m.find(session_id);
    return it == m.end() ? std::vector<std::shared_ptr<CancelToken>>{} : it->second;
  });
  // Cancelled on copies, outside the lock: a cancel may lead to an Opening's destructor, which
  // takes that lock.
  for (auto& t : tokens) t->cancel();
  return !tokens.empty();
}

bool OpeningRegistry::has(const std::string& session_id) const {
  return by_id_.with([&](const ById& m) { return m.count(session_id) != 0; });
}

size_t OpeningRegistry::size() const {
  return by_id_.with([](const ById& m) {
    size_t n = 0;
    for (auto& [id, tokens] : m) n += tokens.size();
    return n;
  });
}

}  // namespace sk
