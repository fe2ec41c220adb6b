// Outgoing TCP connections under a deadline: the name is resolved on the look-up pool (an address
// written out without it) and each of its addresses is tried in order until one connects or the
// deadline passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lib/runtime.hpp"

namespace sk {

// Why connect_tcp or resolve_tcp failed, with the raw facts, so that each caller words the failure
// its own way.
struct TcpConnectError {
  enum class Kind {
    Resolve,    // the resolver failed
    NoAddress,  // the name resolved to no address
    Connect,    // every address failed; `code` is the last attempt's error
    TimedOut,   // the deadline passed first
    Cancelled,  // the look-up was given up by its cancel token (resolve_tcp only)
  };
  Kind kind = Kind::Connect;
  // Resolve: the resolver's error as Asio's own resolver reports it; Connect: the last attempt's.
  asio::error_code code;
  // Resolve: the resolver's own words (gai_strerror, or the system's text for a system error).
  std::string resolver_text;
};

// True when `host` is an IPv4 or IPv6 address written out rather than a name.
bool is_ip_address(const std::string& host);

// The shared time-out text of every connect: "tempo esgotado ao conectar em " host ":" port.
std::string connect_timeout_text(std::string_view host, uint16_t port);

// What the addresses of a look-up are for: to connect to (only the families this machine has
// configured) or to listen on.
enum class AddressUse { Connect, Listen };

// The stream addresses of host:port in the resolver's order. An address written out asks no name
// server; a name is looked up on the look-up pool until the deadline, or until `cancel` (when given)
// is cancelled: a look-up given up so ends on the pool and its result is dropped, and one given up
// before a thread of the pool took it never runs. A result already there when it is given up counts.
Task<tl::expected<std::vector<asio::ip::tcp::endpoint>, TcpConnectError>> resolve_tcp(
    std::string host, uint16_t port, AddressUse use, SteadyTime deadline, std::shared_ptr<CancelToken> cancel = nullptr);

// A connected socket (Nagle off) on the caller's executor. A resolution still running at the deadline
// is abandoned: it ends on the look-up pool and its result is dropped (one still waiting for a thread
// there never runs). With both outcomes at once, the
// connection's own counts.
Task<tl::expected<asio::ip::tcp::socket, TcpConnectError>> connect_tcp(std::string host, uint16_t port,
                                                                      SteadyTime deadline);

}  // namespace sk
