/*
 * Creates descriptors with raw system calls and hands them to Asio objects, which own them once
 * assign succeeds. connect_tcp() first awaits resolve_tcp(), then tries the endpoints in order
 * under the same deadline. resolve_tcp() calls getaddrinfo in place for a written-out address; for
 * a name it posts the call to the look-up pool and takes the answer from a mailbox. Socket errors
 * travel as asio::error_code, which the resolving and connecting tasks wrap in TcpConnectError.
 */
#include "lib/net.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "lib/mailbox.hpp"

namespace sk {

using asio::ip::tcp;

namespace {

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  int status = 0;  // getaddrinfo's
  int sys_errno = 0;
};

// Blocks the calling thread for as long as getaddrinfo takes.
Resolved resolve_blocking(const std::string& host, uint16_t port, AddressUse use) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = use == AddressUse::Connect ? AI_ADDRCONFIG : AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  Resolved out;
  out.status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (out.status != 0) {
    // Saved before another call can overwrite errno; resolve_error() reads it for EAI_SYSTEM
    // alone.
    out.sys_errno = errno;
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      // Asio takes an IPv4 address as a number in host order, but IPv6 as bytes in network order,
      // so just this branch converts.
      out.endpoints.emplace_back(asio::ip::address_v4(ntohl(s4->sin_addr.s_addr)), port);
    } else if (a->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      // The scope id names the interface, without which a link-local address cannot be reached.
      out.endpoints.emplace_back(asio::ip::address_v6(b, s6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

TcpConnectError resolve_error(const Resolved& r) {
  TcpConnectError e;
  e.kind = TcpConnectError::Kind::Resolve;
  if (r.status == EAI_SYSTEM) {
    e.code = asio::error_code(r.sys_errno, asio::error::get_system_category());
    e.resolver_text = std::system_category().message(r.sys_errno);
  } else {
    e.code = asio::detail::socket_ops::translate_addrinfo_error(r.status);
    e.resolver_text = ::gai_strerror(r.status);
  }
  return e;
}

tl::unexpected<TcpConnectError> failure(TcpConnectError::Kind kind, asio::error_code code = {}) {
  TcpConnectError e;
  e.kind = kind;
  e.code = code;
  return tl::unexpected(std::move(e));
}

// Call it right after the failed system call, while errno is still that call's.
asio::error_code errno_code() { return asio::error_code(errno, asio::error::get_system_category()); }

template <class Socket, class Protocol>
asio::error_code open_with_flag(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code();
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  // After a failed assign the socket does not own the descriptor, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

asio::error_code open_socket(tcp::socket& socket, const tcp& protocol) { return open_with_flag(socket, protocol); }
asio::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  return open_with_flag(socket, protocol);
}
asio::error_code open_socket(tcp::acceptor& acceptor, const tcp& protocol) { return open_with_flag(acceptor, protocol); }

asio::error_code listen_tcp(tcp::acceptor& acceptor, const tcp::endpoint& at, int backlog) {
  asio::error_code ec = open_socket(acceptor, at.protocol());
  // Has to be set before bind to affect it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(backlog, ec);
  // Closing leaves the acceptor ready for another try; the separate error variable keeps the first
  // failure for the caller.
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

int accept_descriptor(int listener) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Task<asio::error_code> accept_socket(tcp::acceptor& acceptor, tcp::socket& into) {
  asio::error_code ec;
  // Asio's own accept would make the listener non-blocking the same way.
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  if (ec) co_return ec;
  // Accepts first and waits only when nothing is queued. Readiness is no promise, since the
  // connection may be gone by then, so each wait leads back to another accept.
  for (;;) {
    // Checked on each round because the acceptor may have been closed during the wait.
    if (!acceptor.is_open()) co_return asio::error::operation_aborted;
    int fd = accept_descriptor(acceptor.native_handle());
    if (fd >= 0) {
      // The listener's own address tells whether the new descriptor is IPv4 or IPv6, which assign
      // needs to know.
      auto local = acceptor.local_endpoint(ec);
      if (!ec) into.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    if (errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errno_code();
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

bool is_ip_address(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string connect_timeout_text(std::string_view host, uint16_t port) {
  return "tempo esgotado ao conectar em " + std::string(host) + ":" + std::to_string(port);
}

Task<tl::expected<std::vector<tcp::endpoint>, TcpConnectError>> resolve_tcp(std::string host, uint16_t port, AddressUse use,
                                                                            SteadyTime deadline,
                                                                            std::shared_ptr<CancelToken> cancel) {
  std::optional<Resolved> resolved;
  if (is_ip_address(host)) {
    // An address written out asks no name server: it never waits behind the look-ups.
    resolved = resolve_blocking(host, port, use);
  } else {
    if (cancel && cancel->cancelled()) co_return failure(TcpConnectError::Kind::Cancelled);
    // The look-up runs on the look-up pool and hands its result over a mailbox (none: given up by the
    // cancel): when the deadline or the cancel abandons it, it still ends on the pool and nothing is
    // posted to this executor, which may be gone by then. One abandoned before its turn came does not
    // run at all.
    auto box = make_mailbox<std::optional<Resolved>>();
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    asio::post(Runtime::get().lookups(), [box, wanted, host, port, use] {
      // The guard keeps an exception from skipping the close below, which wakes the waiting task
      // even when no result was pushed.
      if (wanted->load()) run_guarded([&] { box->push(resolve_blocking(host, port, use)); });
      box->close();
    });
    uint64_t on_cancel = 0;
    if (cancel) {
      // Told before the look-up is let go, so that the box is still open for it.
      auto give_up = [box, wanted] {
        box->push(std::nullopt);
        wanted->store(false);
      };
      on_cancel = cancel->on_cancel(give_up);
    }
    auto first = co_await box->pop_until(deadline);
    // The token may outlive this look-up, so the callback, which holds the box, is taken off it.
    if (cancel) cancel->remove(on_cancel);
    // Two layers of optional: an empty outer one means the mailbox gave nothing, an empty inner
    // one is the cancel's entry. The queue is first-in first-out, so a result pushed before the
    // cancel wins.
    if (!first) {
      // A result landing just after the deadline is still queued, so finished() stays false and
      // this counts as a time-out. True means the job closed the box without pushing.
      if (box->finished()) fatal("the name resolution ended without a result");
      wanted->store(false);
      co_return failure(TcpConnectError::Kind::TimedOut);
    }
    if (!*first) co_return failure(TcpConnectError::Kind::Cancelled);
    resolved = std::move(**first);
  }
  if (resolved->status != 0) co_return tl::unexpected(resolve_error(*resolved));
  if (resolved->endpoints.empty()) co_return failure(TcpConnectError::Kind::NoAddress);
  co_return std::move(resolved->endpoints);
}

Task<tl::expected<tcp::socket, TcpConnectError>> connect_tcp(std::string host, uint16_t port, SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto endpoints = co_await resolve_tcp(std::move(host), port, AddressUse::Connect, deadline);
  if (!endpoints) co_return tl::unexpected(std::move(endpoints).error());

  auto ex = co_await asio::this_coro::executor;
  asio::error_code last;
  for (const auto& ep : *endpoints) {
    tcp::socket sock(ex);
    // The deadline is a fixed point in time, so attempts share what is left: with 10 seconds to go
    // and a first address failing after 3, the second gets 7.
    asio::steady_timer timer(ex, deadline);
    asio::error_code ec = open_socket(sock, ep.protocol());
    if (ec) {
      last = ec;
      continue;
    }
    // Neither operation starts until the combined one is awaited below.
    auto connect = sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    auto expire = timer.async_wait(asio::use_awaitable);
    // The first to succeed cancels the other. The redirected error makes a refused connect count
    // as finished; if it threw, the race would go on until the timer fired. So index 0 says only
    // that the connect ended, and ec says how.
    auto first = std::move(connect) || std::move(expire);
    auto which = co_await std::move(first);
    if (which.index() == 1) co_return failure(TcpConnectError::Kind::TimedOut);
    if (ec) {
      last = ec;
      continue;
    }
    // A connection without this option still works, so a failure to set it is not reported.
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return std::move(sock);
  }
  // The list was not empty, so at least one attempt has set the error.
  co_return failure(TcpConnectError::Kind::Connect, last);
}

}  // namespace sk
