#include "tunnel/listener.hpp"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "lib/net.hpp"
#include "ssh/client.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/socks_handshakes.hpp"

namespace sk {

namespace {

using asio::ip::tcp;

struct BindAddresses {
  std::vector<asio::ip::address> addresses;
  std::string error;  // the resolver's words when it failed
};

// The system resolver, on the look-up pool: every stream address of the name, in its order.
BindAddresses resolve_for_bind(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  BindAddresses out;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.addresses.push_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.addresses.push_back(asio::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

Task<Result<tcp::acceptor>> open_listener(std::string host, uint16_t port) {
  auto refuse = [&](const std::string& why) {
    return fail(AppError::msg(fmt::format("não foi possível escutar em {}:{}: {}", host, port, why)));
  };
  std::vector<asio::ip::address> addresses;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(literal);
  } else {
    auto resolve = [host] { return resolve_for_bind(host); };
    auto resolved = co_await run_blocking_on(Runtime::get().lookups(), std::move(resolve));
    if (!resolved.error.empty()) co_return refuse(resolved.error);
    addresses = std::move(resolved.addresses);
    if (addresses.empty()) co_return refuse("could not resolve to any address");
  }
  std::string last;
  for (const auto& address : addresses) {
    tcp::endpoint ep(address, port);
    tcp::acceptor acceptor(asio::make_strand(Runtime::get().io()));
    ec = listen_tcp(acceptor, ep, asio::socket_base::max_listen_connections);
    if (ec) {
      last = ec.message();
      continue;
    }
    co_return std::move(acceptor);
  }
  co_return refuse(last);
}

namespace {

constexpr auto kCheckEvery = std::chrono::seconds(5);
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

// One tunnel's loop state; the accept loop and the connection check run on the listener's strand.
struct Loop {
  explicit Loop(TunnelRun r) : run(std::move(r)), check(run.listener.get_executor()), pause(run.listener.get_executor()) {}
  TunnelRun run;
  asio::steady_timer check;
  asio::steady_timer pause;  // between failed accepts
  // The SOCKS5 handshakes in progress, for a dynamic tunnel.
  std::shared_ptr<SocksHandshakes> handshakes = run.destination ? nullptr : std::make_shared<SocksHandshakes>();
  bool ended = false;

  // On the strand.
  void end() {
    ended = true;
    asio::error_code ec;
    run.listener.close(ec);
    if (run.listener_closed) run.listener_closed->mark();
    check.cancel();
    pause.cancel();
  }
};

Task<void> connection_check(std::shared_ptr<Loop> loop) {
  for (;;) {
    if (loop->ended || loop->run.token->cancelled()) co_return;
    if (loop->run.client->is_closed()) {
      auto removed = take_own_tunnel(loop->run.tunnel_id, loop->run.entry);
      loop->end();
      // The token is not cancelled: connections already forwarded end with their own streams.
      if (removed && removed->end())
        emit_tunnel_status(loop->run.tunnel_id, "error", "conexão SSH encerrada", loop->run.session_id);
      co_return;
    }
    loop->check.expires_after(kCheckEvery);
    asio::error_code ec;
    co_await loop->check.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> accept_loop(std::shared_ptr<Loop> loop) {
  auto strand = loop->run.listener.get_executor();
  std::weak_ptr<Loop> weak = loop;
  auto on_cancel = [strand, weak] {
    asio::post(strand, [weak] {
      if (auto l = weak.lock()) l->end();
    });
  };
  uint64_t cancel_id = loop->run.token->on_cancel(on_cancel);
  auto backoff = kFirstBackoff;
  for (;;) {
    if (loop->ended || loop->run.token->cancelled()) break;
    auto client_strand = asio::make_strand(Runtime::get().io());
    tcp::socket sock(client_strand);
    asio::error_code ec = co_await accept_socket(loop->run.listener, sock);
    if (loop->ended || loop->run.token->cancelled()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little, longer each time, rather than spin.
      loop->pause.expires_after(backoff);
      co_await loop->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, kLongestBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    start_forward(std::move(sock), loop->run.client, loop->run.destination, loop->run.token, loop->handshakes);
  }
  loop->run.token->remove(cancel_id);
  loop->end();
}

}  // namespace

void start_accept_loop(TunnelRun run) {
  auto loop = std::make_shared<Loop>(std::move(run));
  auto strand = loop->run.listener.get_executor();
  spawn_task(strand, connection_check(loop));
  spawn_task(strand, accept_loop(loop));
}

}  // namespace sk
