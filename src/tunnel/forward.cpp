#include "tunnel/forward.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/limits.hpp"
#include "ssh/client.hpp"
#include "tunnel/address_text.hpp"
#include "tunnel/client_sink.hpp"
#include "tunnel/socks.hpp"
#include "tunnel/socks_handshakes.hpp"

namespace sk {

using asio::ip::tcp;

std::string originator_text(const asio::ip::address& a) {
  if (a.is_v4()) return ipv4_to_string(a.to_v4().to_bytes());
  return ipv6_to_string(a.to_v6().to_bytes());
}

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;  // larger pieces: fewer hops to the connection's thread

// One client connection; every member is used on the connection's strand (the socket's executor).
// What the client sends is copied to the channel here; what the server sends goes to the client's
// socket on the SSH connection's own thread (ClientSink).
struct Forward {
  tcp::socket client;
  std::shared_ptr<SshClient> ssh;
  std::optional<ForwardDestination> destination;
  std::shared_ptr<CancelToken> token;
  std::shared_ptr<SocksHandshakes> handshakes;  // the tunnel's, for a dynamic one
  std::shared_ptr<SshChannel> channel;
  std::shared_ptr<ClientSink> down;
  bool closed = false;

  // Ends everything at once: pending reads and writes of both sides fail or end.
  void close() {
    closed = true;
    asio::error_code ec;
    // The sink holds a descriptor of the socket too: the client hears the end now, not once it is gone.
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
    if (down) down->cancel();
    if (channel) {
      channel->resume();  // what waited for the client is dropped, so the channel can end
      channel->close();
    }
  }
};

// Client to channel; at the client's end of data, EOF on the channel.
Task<void> copy_up(std::shared_ptr<Forward> f) {
  for (;;) {
    // Each piece is read into storage of its own, which the write hands over as it is.
    std::vector<uint8_t> chunk(kCopyBuffer);
    asio::error_code ec;
    size_t n = co_await f->client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (f->closed) co_return;
    if (ec == asio::error::eof) {
      f->channel->send_eof();
      co_return;
    }
    if (ec) {
      f->close();
      co_return;
    }
    chunk.resize(n);
    auto w = co_await f->channel->write(std::move(chunk));
    if (!w || f->closed) {
      f->close();
      co_return;
    }
  }
}

// Channel to client, carried by the sink; ends with the server's end of data, passed on as the end of
// the client's receiving side.
Task<void> copy_down(std::shared_ptr<Forward> f) {
  auto r = co_await f->down->finished();
  if (!r && !f->closed) f->close();
}

// The client's SOCKS5 handshake, closed when it outlasts its time or the tunnel's newer handshakes
// push it out.
Task<Result<SocksTarget>> bounded_handshake(std::shared_ptr<Forward> f, std::function<void()> close_on_strand) {
  uint64_t ticket = f->handshakes->enter(close_on_strand);
  asio::steady_timer deadline(f->client.get_executor());
  deadline.expires_after(limits::kSocksHandshakeTime);
  deadline.async_wait([close_on_strand](asio::error_code ec) {
    if (!ec) close_on_strand();
  });
  auto target = co_await socks5_handshake(f->client);
  deadline.cancel();
  f->handshakes->leave(ticket);
  co_return target;
}

Task<void> forward_connection(std::shared_ptr<Forward> f) {
  auto strand = f->client.get_executor();
  std::weak_ptr<Forward> weak = f;
  auto close_on_strand = [strand, weak] {
    asio::post(strand, [weak] {
      if (auto g = weak.lock()) g->close();
    });
  };
  uint64_t cancel_id = f->token->on_cancel(close_on_strand);

  asio::error_code ec;
  auto peer = f->client.remote_endpoint(ec);
  std::string orig_host = ec ? std::string("0.0.0.0") : originator_text(peer.address());
  uint16_t orig_port = ec ? 0 : peer.port();

  bool dynamic = !f->destination;
  ForwardDestination dest;
  bool go = !f->closed && !ec;
  if (go && dynamic) {
    auto target = co_await bounded_handshake(f, close_on_strand);
    if (!target || f->closed) go = false;
    else dest = ForwardDestination{target->host, target->port};
  } else if (go) {
    dest = *f->destination;
  }
  std::shared_ptr<ClientSink> sink;
  if (go) {
    auto made = ClientSink::make(f->client.native_handle());
    if (made) sink = *made;
    else go = false;
  }
  if (go) {
    auto opened = co_await f->ssh->open_direct_tcpip(dest.host, dest.port, orig_host, orig_port, sink);
    if (opened) {
      f->channel = *opened;
      f->down = sink;
    }
    if (f->closed) {
      go = false;
    } else if (!opened) {
      if (dynamic) co_await socks5_reply(f->client, kSocksHostUnreachable);
      go = false;
    } else if (dynamic) {
      auto replied = co_await socks5_reply(f->client, kSocksSucceeded);
      if (!replied || f->closed) go = false;
    }
  }
  if (go) {
    f->down->start(*f->channel);
    using namespace asio::experimental::awaitable_operators;
    auto both = copy_up(f) && copy_down(f);
    co_await std::move(both);
  }
  f->token->remove(cancel_id);
  f->close();
}

}  // namespace

void start_forward(tcp::socket client, std::shared_ptr<SshClient> ssh, std::optional<ForwardDestination> destination,
                   std::shared_ptr<CancelToken> token, std::shared_ptr<SocksHandshakes> handshakes) {
  auto strand = client.get_executor();
  auto f = std::make_shared<Forward>(Forward{std::move(client), std::move(ssh), std::move(destination), std::move(token),
                                             std::move(handshakes), nullptr, nullptr, false});
  spawn_task(strand, forward_connection(std::move(f)));
}

}  // namespace sk
