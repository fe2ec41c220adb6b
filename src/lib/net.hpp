// Outgoing TCP connections under a deadline: the name is resolved on the look-up pool (an address
// written out without it) and each of its addresses is tried in order until one connects or the
// deadline passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/runtime.hpp"

namespace sk {

// Why connect_tcp failed, with the raw facts, so that each caller words the failure its own way.
struct TcpConnectError {
  enum class Kind {
    Resolve,    // the resolver failed
    NoAddress,  // the name resolved to no address
    Connect,    // every address failed; `code` is the last attempt's error
    TimedOut,   // the deadline passed first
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

// A connected socket (Nagle off) on the caller's executor. A resolution still running at the deadline
// is abandoned: it ends on the look-up pool and its result is dropped (one still waiting for a thread
// there never runs). With both outcomes at once, the
// connection's own counts.
Task<tl::expected<asio::ip::tcp::socket, TcpConnectError>> connect_tcp(std::string host, uint16_t port,
                                                                      SteadyTime deadline);

}  // namespace sk
