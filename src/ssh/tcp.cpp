/*
 * Turns a host name into a connected, non-blocking socket before a deadline. tcp_connect has
 * resolve run the system's lookup off the coroutine's thread, then races a connect to each address
 * against a timer and hands the first socket that connects to the caller as a bare descriptor.
 */
#include "ssh/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "ssh/deadline.hpp"

namespace sk {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

Resolved resolve_blocking(std::string host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  Resolved out;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; the other codes have their own text.
    out.error = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      out.endpoints.emplace_back(tcp::endpoint(
          asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)), port));
    else if (a->ai_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      out.endpoints.emplace_back(tcp::endpoint(asio::ip::address_v6(b, s6->sin6_scope_id), port));
    }
  }
  ::freeaddrinfo(res);
  // An empty list thus comes with a text, and tcp_connect tests only the list.
  if (out.endpoints.empty()) out.error = "nenhum endereço encontrado";
  return out;
}

Task<Resolved> resolve(std::string host, uint16_t port) {
  auto job = [host, port] { return resolve_blocking(host, port); };
  auto r = co_await run_blocking(job);
  co_return r;
}

}  // namespace

Task<std::optional<Result<TcpConnected>>> tcp_connect(std::string host, uint16_t port, SteadyTime deadline) {
  auto resolving = resolve(host, port);
  auto resolved = co_await await_until<Resolved>(std::move(resolving), deadline);
  if (!resolved) co_return std::nullopt;
  if (resolved->endpoints.empty()) co_return Result<TcpConnected>(fail(AppError::ssh(resolved->error)));
  auto ex = co_await asio::this_coro::executor;
  std::string last_error;
  for (const auto& ep : resolved->endpoints) {
    tcp::socket sock(ex);
    // The deadline is a point in time shared by all attempts: with 10 s in total, an address that
    // fails after 7 s leaves 3 s for the rest.
    asio::steady_timer timer(ex, deadline);
    asio::error_code ec;
    // A refused connect must complete with ec set: if it threw, the || below would go on waiting
    // for the timer.
    auto connect = sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    auto expire = timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(connect) || std::move(expire));
    if (which.index() == 1) co_return std::nullopt;
    if (ec) {
      last_error = ec.message();
      continue;
    }
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::string peer = ep.address().to_string();
    // The descriptor now belongs to the caller; sock's destructor no longer closes it.
    int fd = sock.release();
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    co_return Result<TcpConnected>(TcpConnected{fd, peer});
  }
  // Carries the error of the last address tried.
  co_return Result<TcpConnected>(fail(AppError::ssh(last_error)));
}

}  // namespace sk
