// The entry of a running tunnel in AppState::active_tunnels: who carries it, and the token that ends
// its listener and every connection it forwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

struct ActiveTunnel {
  TunnelOwner owner;
  std::shared_ptr<CancelToken> token;
};

}  // namespace sk
