// The entry of a running tunnel in AppState::active_tunnels: who carries it, and the token that ends
// its listener and every connection it forwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/guarded.hpp"
#include "lib/mailbox.hpp"

namespace sk {

class SshClient;
class CancelToken;

// A terminal session whose connection carries the tunnel, or the tunnel's own connection.
struct TunnelOwner {
  std::optional<std::string> session_id;  // owner Session
  std::shared_ptr<SshClient> connection;  // owner Connection: the tunnel's own reference
  // Owner Session: that session's connection, which tells its tunnels from those of a later session
  // under the same id.
  std::weak_ptr<SshClient> carrier;

  static TunnelOwner session(std::string id, std::weak_ptr<SshClient> carrier) {
    return TunnelOwner{std::move(id), nullptr, std::move(carrier)};
  }
  static TunnelOwner own_connection(std::shared_ptr<SshClient> c) { return TunnelOwner{std::nullopt, std::move(c), {}}; }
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

  // The start tells "active" (through `tell`, under the entry's own lock, so that no "stopped" can
  // come before it) unless the tunnel has ended meanwhile or `cancel` was cancelled first; whether
  // it did. Once refused, the tunnel has ended without a word.
  bool announce(const std::shared_ptr<CancelToken>& cancel, const std::function<void()>& tell) {
    return phase_.with([&](Phase& p) {
      if (p != Phase::Starting || (cancel && cancel->cancelled())) {
        p = Phase::Ended;
        return false;
      }
      p = Phase::Active;
      tell();
      return true;
    });
  }
  // The tunnel ends; whether its "active" had been told (so that its end is to be told too).
  bool end() {
    return phase_.with([](Phase& p) { return std::exchange(p, Phase::Ended) == Phase::Active; });
  }

 private:
  enum class Phase { Starting, Active, Ended };
  Guarded<Phase> phase_{Phase::Starting};
};

}  // namespace sk
