/*
 * Sends one Kerberos message to a KDC and hands back the reply with a 4-byte big-endian length in
 * front, on either transport. kdc_send turns HTTP away, then runs send_within on a strand, which
 * races tcp_exchange or udp_exchange against a timer. The caller frames the request itself for TCP
 * and passes it bare for UDP; the length in the reply is read off the wire for TCP and added here
 * for UDP. Failures travel as KdcError values labelled with the transport.
 */
#include "rdp/kerberos/kdc_client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "lib/byte_order.hpp"
#include "lib/net.hpp"

namespace sk::rdp {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Reply = tl::expected<std::vector<uint8_t>, KdcError>;

KdcError custom(const char* context, std::string cause) { return KdcError{KdcError::Kind::Custom, context, std::move(cause)}; }

constexpr const char* kTcp = "KDC (TCP)";
constexpr const char* kUdp = "KDC (UDP)";

template <class Protocol>
Task<tl::expected<std::vector<typename Protocol::endpoint>, std::string>> resolve(std::string host, uint16_t port) {
  // The synchronous resolver blocks, so it runs away from the coroutine with an io_context of its
  // own; host and port are captured by value for that reason.
  auto work = [host, port]() -> tl::expected<std::vector<typename Protocol::endpoint>, std::string> {
    asio::io_context io;
    typename Protocol::resolver resolver(io);
    asio::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return tl::unexpected(ec.message());
    std::vector<typename Protocol::endpoint> out;
    for (auto& e : results) out.push_back(e.endpoint());
    return out;
  };
  auto r = co_await run_blocking_on(Runtime::get().lookups(), std::move(work));
  co_return r;
}

Task<Reply> tcp_exchange(std::string host, uint16_t port, std::vector<uint8_t> data) {
  // No deadline of its own: kdc_send bounds the whole exchange.
  auto connected = co_await connect_tcp(host, port, SteadyTime::max());
  if (!connected) {
    bool none = connected.error().kind == TcpConnectError::Kind::NoAddress;
    co_return tl::unexpected(custom(kTcp, none ? "could not resolve to any address" : connected.error().code.message()));
  }
  tcp::socket sock = std::move(*connected);
  asio::error_code ec;

  // The data already carries its length prefix, so it goes out unchanged. async_write completes
  // only when the whole buffer is sent or an error is set.
  size_t written = co_await asio::async_write(sock, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(custom(kTcp, ec.message()));
  if (written == 0 && !data.empty()) co_return tl::unexpected(custom(kTcp, "failed to write whole buffer"));

  // A stream has no message boundaries, so exactly four bytes are read first; a peer that closes
  // early shows up as eof.
  uint8_t len_bytes[4];
  co_await asio::async_read(sock, asio::buffer(len_bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return tl::unexpected(custom(kTcp, "failed to fill whole buffer"));
  if (ec) co_return tl::unexpected(custom(kTcp, ec.message()));
  auto announced = kdc_tcp_reply_length(len_bytes);
  if (!announced) co_return tl::unexpected(custom(kTcp, announced.error()));
  size_t len = *announced;

  // The prefix stays in the result: an announced length of 300 gives 304 bytes, the message
  // starting at offset 4. A length of 0 skips the second read and returns the prefix alone.
  std::vector<uint8_t> out(len + 4);
  std::copy(std::begin(len_bytes), std::end(len_bytes), out.begin());
  if (len > 0) {
    co_await asio::async_read(sock, asio::buffer(out.data() + 4, len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return tl::unexpected(custom(kTcp, "failed to fill whole buffer"));
    if (ec) co_return tl::unexpected(custom(kTcp, ec.message()));
  }
  sock.close(ec);
  co_return out;
}

Task<Reply> udp_exchange(std::string host, uint16_t port, std::vector<uint8_t> data) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  asio::error_code ec;
  ec = open_socket(sock, udp::v4());
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return tl::unexpected(custom(kUdp, ec.message()));
  auto endpoints = co_await resolve<udp>(host, port);
  if (!endpoints) co_return tl::unexpected(custom(kUdp, endpoints.error()));
  if (endpoints->empty()) co_return tl::unexpected(custom(kUdp, "no addresses to send data to"));
  // Connecting a UDP socket sends nothing; it fixes the peer, so the receive below takes datagrams
  // from that address only. Just the first resolved address is tried.
  sock.connect(endpoints->front(), ec);
  if (ec) co_return tl::unexpected(custom(kUdp, ec.message()));
  co_await sock.async_send(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(custom(kUdp, ec.message()));
  // One byte more than the limit tells a datagram that does not fit.
  std::vector<uint8_t> buf(kKdcUdpBuffer + 1);
  // One receive takes one whole datagram. If the reply is lost, this waits until the timer in
  // send_within cancels it.
  size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(custom(kUdp, ec.message()));
  if (n > kKdcUdpBuffer) co_return tl::unexpected(custom(kUdp, std::make_error_code(std::errc::message_size).message()));
  std::vector<uint8_t> out;
  out.reserve(n + 4);
  // Gives the datagram the same framing as a TCP reply: 120 received bytes become 124, starting
  // with 00 00 00 78.
  append_u32be(out, uint32_t(n));
  out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
  sock.close(ec);
  co_return out;
}

}  // namespace

std::string KdcError::display() const {
  if (kind == Kind::General) return "[" + context + "] erro geral";
  return "[" + context + "] erro: " + cause;
}

std::optional<KdcRequest> kdc_request_from_url(KdcProtocol protocol, std::string_view url, std::vector<uint8_t> data) {
  KdcRequest r;
  r.protocol = protocol;
  r.data = std::move(data);
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  std::string_view port_text;
  // Brackets separate the colons of an IPv6 address from the port's: "[2001:db8::1]:750" gives
  // host 2001:db8::1 and port 750. Text after the bracket that does not start with a colon is
  // refused.
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    r.host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos && url.find(':') == colon) {
    // Exactly one colon, so it must separate host and port.
    r.host = std::string(url.substr(0, colon));
    port_text = url.substr(colon + 1);
  } else {
    // No colon, or several without brackets: the latter is taken as a bare IPv6 address with no
    // port.
    r.host = std::string(url);
  }
  // "kdc1:" has an empty port text and leaves the port unset, just like "kdc1".
  if (!port_text.empty()) {
    uint16_t port = 0;
    auto [p, e] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Parsing into uint16_t reports 65536 as out of range, and the pointer check refuses trailing
    // characters such as "88x".
    if (e != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
    r.port = port;
  }
  return r;
}

namespace {

// The exchange within its time limit; on a strand (see kdc_send).
Task<Reply> send_within(KdcRequest request, std::chrono::steady_clock::duration limit) {
  uint16_t port = request.port.value_or(88);
  bool tcp_request = request.protocol == KdcProtocol::Tcp;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // An awaitable is lazy: the exchange starts only when the || below launches it together with the
  // timer.
  Task<Reply> exchange = tcp_request ? tcp_exchange(request.host, port, std::move(request.data))
                                     : udp_exchange(request.host, port, std::move(request.data));
  auto waited = timer.async_wait(asio::use_awaitable);
  // Whichever finishes first cancels the other. Index 0 is the exchange, ended by a reply or by
  // its own error; otherwise the time limit ran out.
  auto outcome = co_await (std::move(exchange) || std::move(waited));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // Going through milliseconds keeps fractions of a second: 2500 ms prints as 2.5 and 10 s as 10.
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0;
  co_return tl::unexpected(
      custom(tcp_request ? kTcp : kUdp, fmt::format("o KDC não respondeu em {:g} s", secs)));
}

}  // namespace

Task<tl::expected<std::vector<uint8_t>, KdcError>> kdc_send(KdcRequest request, std::chrono::steady_clock::duration limit) {
  if (request.protocol == KdcProtocol::Http || request.protocol == KdcProtocol::Https)
    co_return tl::unexpected(KdcError{KdcError::Kind::General, "KDC por HTTP não é suportado", {}});
  // On a strand of the caller's executor, whatever that is: the connect inside the exchange waits for
  // the first of two operations itself, and Asio 1.22 registers such a group's cancellation with the
  // awaiting coroutine only after launching it. On a multi-threaded executor the group can finish and
  // the coroutine go on to its next read in between; the late registration then replaces the read's,
  // and the time limit above would never reach the read.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = send_within(std::move(request), limit);
  auto r = co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return r;
}

}  // namespace sk::rdp
