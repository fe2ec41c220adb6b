// One forwarded client connection of a tunnel: the SOCKS5 handshake for a dynamic tunnel, the
// direct-tcpip channel to the destination, then bytes copied both ways. Nothing is reported: a failed
// client connection is only closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/runtime.hpp"

namespace sk {

class SshClient;
class SocksHandshakes;

struct ForwardDestination {
  std::string host;
  uint16_t port = 0;
};

// The originator text the SSH server is told: dotted IPv4, or RFC 5952 IPv6 without brackets.
std::string originator_text(const asio::ip::address& a);

// Serves one accepted client on its own task; `token` (the tunnel's) cancelled ends it at whatever
// step it is. `destination` none: the client names it through SOCKS5 within
// limits::kSocksHandshakeTime, its handshake counted among the tunnel's `handshakes`.
void start_forward(asio::ip::tcp::socket client, std::shared_ptr<SshClient> ssh,
                   std::optional<ForwardDestination> destination, std::shared_ptr<CancelToken> token,
                   std::shared_ptr<SocksHandshakes> handshakes);

}  // namespace sk
