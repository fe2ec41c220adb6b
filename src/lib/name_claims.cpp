/*
 * Keeps the held names in one locked set that the registry and its claims own together, so a claim
 * can give its names back even after the registry is gone.
 */
#include "lib/name_claims.hpp"

#include <algorithm>

namespace sk {

NameClaims::Claim& NameClaims::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::move(o.held_);
    names_ = std::move(o.names_);
  }
  return *this;
}

void NameClaims::Claim::release() {
  // A moved-from or default claim has no set, so releasing it, or releasing twice, does nothing.
  if (!held_) return;
  held_->with([&](std::set<std::string>& held) {
    for (const auto& name : names_) held.erase(name);
  });
  held_.reset();
  names_.clear();
}

std::optional<NameClaims::Claim> NameClaims::claim(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Check and insert share one lock: two callers cannot both find a name free.
  bool taken = held_->with([&](std::set<std::string>& held) {
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return held.count(n) != 0; })) return false;
    held.insert(names.begin(), names.end());
    return true;
  });
  if (!taken) return std::nullopt;
  return Claim(held_, std::move(names));
}

size_t NameClaims::held() const {
  return held_->with([](const std::set<std::string>& held) { return held.size(); });
}

}  // namespace sk
