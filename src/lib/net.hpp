// The program's sockets: every one is opened, accepted and connected here, close-on-exec from the
// moment it exists. (Asio's own open and accept make descriptors without the flag, and every process
// started after that keeps them: the desktop window's web processes among them, which would hold a
// stopped tunnel's port and the sessions' connections for as long as they live.)
//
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

// Opens `socket` as a socket of `protocol`, close-on-exec. The socket must be closed.
asio::error_code open_socket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);
asio::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol);
asio::error_code open_socket(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol);

// Opens `acceptor` close-on-exec, binds it to `at` and listens. With the address reuse of Linux: the
// port is taken again at once past the connections of an earlier listener that wait out their close
// (TIME_WAIT, which would refuse it for a minute), never while another socket listens on it.
asio::error_code listen_tcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at, int backlog);

// The next connection waiting on the listening descriptor `listener`, close-on-exec (accept4): its
// descriptor, or -1 with errno set (EAGAIN when none waits; the listener must be non-blocking).
int accept_descriptor(int listener);

// Waits for the next connection on `acceptor` and hands it to `into` (closed; it keeps its own
// executor), close-on-exec. Ends with operation_aborted once the acceptor is closed or the wait is
// cancelled; a connection aborted before it was taken is skipped.
Task<asio::error_code> accept_socket(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& into);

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
