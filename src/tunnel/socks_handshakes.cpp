/*
 * Keeps the running handshakes in order of arrival and pushes out the oldest when one too many
 * enters.
 */
#include "tunnel/socks_handshakes.hpp"

#include <algorithm>

#include "lib/limits.hpp"

namespace sk {

uint64_t SocksHandshakes::enter(std::function<void()> drop) {
  std::function<void()> oldest;
  uint64_t ticket = state_.with([&](State& s) {
    uint64_t t = s.next_ticket++;
    s.entries.push_back(Entry{t, std::move(drop)});
    if (s.entries.size() > limits::kSocksHandshakesPerTunnel) {
      oldest = std::move(s.entries.front().drop);
      s.entries.pop_front();
    }
    return t;
  });
  // Runs after with() has returned, so a drop that calls leave() does not enter state_ again from
  // inside.
  if (oldest) oldest();
  return ticket;
}

void SocksHandshakes::leave(uint64_t ticket) {
  state_.with([&](State& s) {
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const Entry& e) { return e.ticket == ticket; });
    // A handshake pushed out by enter() no longer has an entry here.
    if (it != s.entries.end()) s.entries.erase(it);
  });
}

}  // namespace sk
