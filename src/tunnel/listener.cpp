/*
 * Turns a tunnel's bind address into endpoints, binds the first that works, then accepts clients
 * until the tunnel ends. The steps depend on each other: resolve_listen_address() yields the
 * ListenAddress that open_listener() consumes, and the resulting acceptor reaches
 * start_accept_loop() inside a TunnelRun. From there two coroutines share one Loop on the
 * acceptor's strand, which lets them use its flag and timers without a lock. Loop::end(), called
 * from either, wakes the other.
 */
#include "tunnel/listener.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "lib/net.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/socks_handshakes.hpp"

namespace sk {

using asio::ip::tcp;

namespace {
AppError listen_refusal(const std::string& host, uint16_t port, const std::string& why) {
  return AppError::msg(fmt::format("não foi possível escutar em {}:{}: {}", host, port, why));
}
}  // namespace

Task<Result<ListenAddress>> resolve_listen_address(std::string host, uint16_t port, SteadyTime deadline,
                                                   std::shared_ptr<CancelToken> cancel) {
  // Reads host by reference, so host may be moved from only in the successful return.
  auto refuse = [&](const std::string& why) { return fail(listen_refusal(host, port, why)); };
  auto resolved = co_await resolve_tcp(host, port, AddressUse::Listen, deadline, cancel);
  if (!resolved) {
    switch (resolved.error().kind) {
      case TcpConnectError::Kind::Cancelled: co_return fail_msg(kSshCancelledText);
      case TcpConnectError::Kind::TimedOut: co_return refuse("tempo esgotado ao resolver o nome");
      case TcpConnectError::Kind::NoAddress: co_return refuse("could not resolve to any address");
      case TcpConnectError::Kind::Resolve:
      case TcpConnectError::Kind::Connect: break;
    }
    co_return refuse(resolved.error().resolver_text);
  }
  co_return ListenAddress{std::move(host), port, std::move(*resolved)};
}

Task<Result<tcp::acceptor>> open_listener(ListenAddress where) {
  auto refuse = [&](const std::string& why) { return fail(listen_refusal(where.host, where.port, why)); };
  asio::error_code ec;
  std::string last;
  for (const auto& ep : where.endpoints) {
    // The strand given here becomes the one that the whole Loop runs on.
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
  // run is declared before the timers and so is initialized first; they need its listener's
  // executor.
  explicit Loop(TunnelRun r) : run(std::move(r)), check(run.listener.get_executor()), pause(run.listener.get_executor()) {}
  TunnelRun run;
  asio::steady_timer check;
  asio::steady_timer pause;  // between failed accepts
  // The SOCKS5 handshakes in progress, for a dynamic tunnel.
  std::shared_ptr<SocksHandshakes> handshakes = run.destination ? nullptr : std::make_shared<SocksHandshakes>();
  bool ended = false;

  // On the strand.
  void end() {
    // Set before the waits are cancelled, so that a coroutine they wake finds it. Running this
    // twice is harmless, which matters because a cancel and the accept loop's exit both come here.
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
      // Null when a stop took the entry first; that stop then does the telling, and no error is
      // emitted here.
      auto removed = take_own_tunnel(loop->run.tunnel_id, loop->run.entry);
      loop->end();
      // The token is not cancelled: connections already forwarded end with their own streams.
      if (removed && removed->end())
        emit_tunnel_status(loop->run.tunnel_id, "error", "conexão SSH encerrada", loop->run.session_id);
      co_return;
    }
    loop->check.expires_after(kCheckEvery);
    asio::error_code ec;
    // The wait's result is ignored: whether it expired or end() cancelled it, the top of the loop
    // decides.
    co_await loop->check.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> accept_loop(std::shared_ptr<Loop> loop) {
  auto strand = loop->run.listener.get_executor();
  // Weak, so that the handler held by the token doesn't keep the loop and its listener alive.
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
    // Each client gets a strand of its own, so forwards run independently of one another and of
    // the accept loop.
    auto client_strand = asio::make_strand(Runtime::get().io());
    tcp::socket sock(client_strand);
    asio::error_code ec = co_await accept_socket(loop->run.listener, sock);
    // Checked before ec, because closing the listener in end() also fails the pending accept, and
    // that must not count as an error to retry.
    if (loop->ended || loop->run.token->cancelled()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little, longer each time, rather than spin.
      loop->pause.expires_after(backoff);
      co_await loop->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Waits run 10, 20, 40 and so on to 640 ms, then stay at 1000; one successful accept brings
      // back 10.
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

// The two coroutines own the loop together, so it lives until the later one returns.
void start_accept_loop(TunnelRun run) {
  auto loop = std::make_shared<Loop>(std::move(run));
  auto strand = loop->run.listener.get_executor();
  spawn_task(strand, connection_check(loop));
  spawn_task(strand, accept_loop(loop));
}

}  // namespace sk
