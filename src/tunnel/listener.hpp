// A tunnel's listening side: binding the port, and the accept loop that hands each client to the
// forwarder and ends the tunnel once its SSH connection is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "state/active_tunnel.hpp"
#include "tunnel/forward.hpp"

namespace sk {

class SshClient;

// Where a tunnel listens: its bind host and port as given (for the refusal texts) and the addresses
// to try, in order.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// The addresses to listen on for host:port: an address literal as it is, a name looked up on the
// look-up pool until `deadline`, given up with "conexão cancelada" when `cancel` is cancelled first.
// Refused with "não foi possível escutar em host:port: " and the resolver's text, "could not resolve
// to any address" or "tempo esgotado ao resolver o nome".
Task<Result<ListenAddress>> resolve_listen_address(std::string host, uint16_t port, SteadyTime deadline,
                                                   std::shared_ptr<CancelToken> cancel);

// Listens on the first of the addresses that binds. The port is ours alone: no other socket may
// listen on it beside ours (listen_tcp).
// Refused with "não foi possível escutar em host:port: " and the system's text for the last address.
Task<Result<asio::ip::tcp::acceptor>> open_listener(ListenAddress where);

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
