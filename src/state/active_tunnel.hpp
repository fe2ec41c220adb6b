// The entry of a running tunnel in AppState::active_tunnels: who carries it, and the token that ends
// its listener and every connection it forwards.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "lib/mailbox.hpp"

namespace sk {

class SshClient;
class CancelToken;

// A terminal session whose connection carries the tunnel, or the tunnel's own connection.
struct TunnelOwner {
  std::optional<std::string> session_id;  // owner Session
  std::shared_ptr<SshClient> connection;  // owner Connection: the tunnel's own reference

  static TunnelOwner session(std::string id) { return TunnelOwner{std::move(id), nullptr}; }
  static TunnelOwner own_connection(std::shared_ptr<SshClient> c) { return TunnelOwner{std::nullopt, std::move(c)}; }
};

// Set by the accept loop once its listening socket is closed, so that a stop can answer only when the
// port is free again (a tunnel stopped and started again on the same port must not find it taken).
struct ListenerClosed {
  std::atomic<bool> done{false};
  Wakeup wakeup;

  void mark() {
    done = true;
    wakeup.ring();
  }
  // True when closed before the deadline.
  Task<bool> wait_until(SteadyTime deadline) {
    while (!done)
      if (!co_await wakeup.wait_until(deadline)) co_return done.load();
    co_return true;
  }
};

struct ActiveTunnel {
  TunnelOwner owner;
  std::shared_ptr<CancelToken> token;
  std::shared_ptr<ListenerClosed> listener_closed = std::make_shared<ListenerClosed>();
};

}  // namespace sk
