// The SOCKS5 handshakes in progress on one dynamic tunnel: at most limits::kSocksHandshakesPerTunnel
// at once. A new one beyond that count closes the oldest, so that clients that connect and never
// finish cannot hold the process's descriptors, while a live client (whose handshake takes a moment)
// still gets through behind them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "lib/guarded.hpp"

namespace sk {

class SocksHandshakes {
 public:
  // Registers a handshake that `drop` ends (called once at most, on the thread that registers a later
  // one). Gives the ticket to leave with.
  uint64_t enter(std::function<void()> drop);
  // The handshake ended (done, failed or dropped).
  void leave(uint64_t ticket);

 private:
  struct Entry {
    uint64_t ticket = 0;
    std::function<void()> drop;
  };
  struct State {
    std::deque<Entry> entries;  // oldest first
    uint64_t next_ticket = 1;
  };
  Guarded<State> state_;
};

}  // namespace sk
