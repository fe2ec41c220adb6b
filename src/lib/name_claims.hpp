// Names a writer holds for itself while it writes, so that no second writer of this process writes
// the same file meanwhile (a download's target and side file; an upload's remote path on its session).
// A second writer is refused at once rather than made to wait: it has not touched anything yet.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/guarded.hpp"

namespace sk {

class NameClaims {
  using Held = Guarded<std::set<std::string>>;

 public:
  // The names of one writer, given back when it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept = default;
    Claim& operator=(Claim&& o) noexcept;
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    friend class NameClaims;
    Claim(std::shared_ptr<Held> held, std::vector<std::string> names) : held_(std::move(held)), names_(std::move(names)) {}
    void release();
    std::shared_ptr<Held> held_;
    std::vector<std::string> names_;
  };

  // Every one of `names` for the caller, or none (nullopt) when one of them is held already.
  std::optional<Claim> claim(std::vector<std::string> names);
  // How many names are held (none once every writer has ended).
  size_t held() const;

 private:
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace sk
