// A tunnel's listening side: binding the port, and the accept loop that hands each client to the
// forwarder and ends the tunnel once its SSH connection is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "state/active_tunnel.hpp"
#include "tunnel/forward.hpp"

namespace sk {

class SshClient;

// Listens on host:port: an address literal as it is, a name resolved on the blocking pool with its
// addresses tried in order (the first that binds wins). The port is ours alone: no other socket may
// listen on it beside ours (listen_tcp). Refused with "não foi possível escutar em host:port: " and the system's text.
Task<Result<asio::ip::tcp::acceptor>> open_listener(std::string host, uint16_t port);

// What a started tunnel hands to its accept loop.
struct TunnelRun {
  asio::ip::tcp::acceptor listener;
  std::string tunnel_id;
  std::optional<std::string> session_id;      // the owning terminal session, if any
  std::optional<ForwardDestination> destination;  // none: dynamic (SOCKS5)
  std::shared_ptr<CancelToken> token;
  std::shared_ptr<SshClient> client;
  std::weak_ptr<ActiveTunnel> entry;  // the registry entry this run belongs to
  std::shared_ptr<ListenerClosed> listener_closed;  // marked once the listener is closed
};

// Runs until the token is cancelled or a check (at once, then every 5 s) finds the SSH connection
// closed; then the tunnel is removed with "error" "conexão SSH encerrada", unless it was stopped first.
void start_accept_loop(TunnelRun run);

}  // namespace sk
