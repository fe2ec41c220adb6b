/*
 * Carries the bytes of an RDP session over plain sockets or TLS, and cuts them into frames. The
 * TLS stream keeps OpenSSL away from the socket: SSL reads and writes two memory BIOs, and the
 * coroutines here move bytes between those and the network. Socket writes pass through a
 * SerialGate, so a write that suspends midway is not mixed with another. rdp_tcp_connect opens the
 * socket, a TlsStream on it needs handshake before data, and read_frame works on either kind of
 * stream.
 */
#include "rdp/stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "lib/net.hpp"
#include "lib/openssl_error.hpp"
#include "rdp/session_params.hpp"

namespace sk {

using asio::ip::tcp;

// A free gate is taken at once. Otherwise the caller sleeps on a timer that never expires by
// itself, and the cancel in release wakes it.
Task<void> SerialGate::acquire() {
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  asio::error_code ec;
  // Waking by cancel reports an error code, which is expected here and ignored. busy_ is already
  // true on this task's behalf.
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// With waiters queued, busy_ stays true and the gate goes to the oldest one, so a task calling
// acquire in between cannot jump ahead. Call it once for each acquire, on failure paths too, or
// the queue stalls.
void SerialGate::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto t = waiters_.front();
  waiters_.pop_front();
  t->cancel();  // ownership passes to the waiter
}

// --- plain sockets ---------------------------------------------------------------------------

template <class Socket>
Task<StrResult<size_t>> SocketStream<Socket>::read_some(std::span<uint8_t> buf) {
  asio::error_code ec;
  size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
  // An orderly end is not an error for callers: it becomes 0 bytes, as RdpStream promises.
  if (ec == asio::error::eof) co_return size_t(0);
  if (ec) co_return str_fail(ec.message());
  co_return n;
}

template <class Socket>
Task<StrStatus> SocketStream<Socket>::write_all(std::span<const uint8_t> data) {
  // async_write may need several socket writes, and a second writer between them would split this
  // data.
  co_await gate_.acquire();
  asio::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  // Released before the error is looked at, so a failed write still lets the next waiter run.
  gate_.release();
  if (ec) co_return str_fail(ec.message());
  co_return StrStatus{};
}

// Errors are dropped, so a socket that is no longer connected still gets closed. Closing also ends
// pending reads and writes with an error, which wakes their tasks.
template <class Socket>
void SocketStream<Socket>::close() {
  asio::error_code ec;
  sock_.shutdown(Socket::shutdown_both, ec);
  sock_.close(ec);
}

// The member bodies live in this file, so each socket type needs a line here and its extern
// counterpart in the header.
template class SocketStream<asio::ip::tcp::socket>;
template class SocketStream<asio::local::stream_protocol::socket>;

// --- TLS -------------------------------------------------------------------------------------

TlsStream::TlsStream(tcp::socket s, Bytes leftover) : sock_(std::move(s)), leftover_(std::move(leftover)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  // RDP servers still commonly offer TLS 1.0-1.2 with older suites.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO must mean "retry later", not end of file. Only then does SSL report
  // SSL_ERROR_WANT_READ, on which handshake and read_some rely to fetch more bytes.
  BIO_set_mem_eof_return(rbio_, -1);
  // The SSL object owns both BIOs from here; SSL_free releases them, so the destructor must not.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
  // These bytes have already left the socket and would not be read again, so they are queued ahead
  // of anything fill adds.
  if (!leftover_.empty()) BIO_write(rbio_, leftover_.data(), int(leftover_.size()));
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsStream::ssl_error_text(int rc) {
  // SSL_get_error inspects OpenSSL's error queue, so it is called before the queue's text is
  // fetched.
  int e = SSL_get_error(ssl_, rc);
  std::string q = openssl_error_text();
  if (!q.empty()) return q;
  if (e == SSL_ERROR_SYSCALL) return "unexpected end of the connection";
  return "TLS error " + std::to_string(e);
}

// Sends what SSL has left in wbio_. The amount is checked again after each write, because another
// task may have produced records while this one was suspended. The gate keeps records in order on
// the wire, which TLS requires.
Task<StrStatus> TlsStream::flush() {
  co_await gate_.acquire();
  for (;;) {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) break;
    Bytes out(pending);
    int n = BIO_read(wbio_, out.data(), int(out.size()));
    if (n <= 0) break;
    asio::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(out.data(), size_t(n)), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      gate_.release();
      co_return str_fail(ec.message());
    }
  }
  gate_.release();
  co_return StrStatus{};
}

// One socket read into rbio_ for the handshake. Unlike in read_some, the end of the stream is a
// failure here.
Task<StrStatus> TlsStream::fill() {
  uint8_t buf[16384];
  asio::error_code ec;
  size_t n = co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return str_fail("not enough bytes");
  if (ec) co_return str_fail(ec.message());
  BIO_write(rbio_, buf, int(n));
  co_return StrStatus{};
}

Task<StrStatus> TlsStream::handshake(const std::string& host) {
  if (is_ip_address(host)) {
    // An address is accepted as such: no server name is sent.
  } else {
    if (host.empty() || host.find_first_of(" \t/\\") != std::string::npos)
      co_return str_fail("invalid DNS name");
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }
  for (;;) {
    int rc = SSL_do_handshake(ssl_);
    // Flushed before the result is examined: the server answers only once our flight has left, the
    // last flight is still pending when rc is 1, and a failure may have left an alert to send.
    auto f = co_await flush();
    if (!f) co_return f;
    if (rc == 1) break;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) {
      auto r = co_await fill();
      if (!r) co_return r;
      continue;
    }
    co_return str_fail(ssl_error_text(rc));
  }
  if (!SSL_get0_peer_certificate(ssl_)) co_return str_fail("peer certificate is missing");
  co_return StrStatus{};
}

std::optional<Bytes> TlsStream::peer_leaf_der() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (!cert) return std::nullopt;
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the copy in p. The certificate is borrowed from the SSL object and is not freed.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return std::nullopt;
  Bytes der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// Loops until SSL yields plain text, since one socket read may bring only part of a record. A TLS
// close notice and a bare end of the TCP stream both return 0.
Task<StrResult<size_t>> TlsStream::read_some(std::span<uint8_t> buf) {
  for (;;) {
    // The cap keeps the size within int.
    int rc = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
    if (rc > 0) co_return size_t(rc);
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t(0);
    if (e == SSL_ERROR_WANT_READ) {
      // Post-handshake messages may want an answer.
      if (BIO_ctrl_pending(wbio_) > 0) {
        auto f = co_await flush();
        if (!f) co_return str_fail(f.error());
      }
      uint8_t tmp[16384];
      asio::error_code ec;
      size_t n = co_await sock_.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return size_t(0);
      if (ec) co_return str_fail(ec.message());
      BIO_write(rbio_, tmp, int(n));
      continue;
    }
    co_return str_fail(ssl_error_text(rc));
  }
}

// Encrypts everything before the first suspension, in pieces of at most 1 MiB, so data from two
// callers does not mix: 2.5 MiB takes calls of 1, 1 and 0.5 MiB. The memory BIO grows as needed,
// so SSL_write does not wait for the network.
Task<StrStatus> TlsStream::write_all(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    int rc = SSL_write(ssl_, data.data() + off, int(std::min<size_t>(data.size() - off, 1 << 20)));
    if (rc <= 0) co_return str_fail(ssl_error_text(rc));
    off += size_t(rc);
  }
  auto f = co_await flush();
  co_return f;
}

void TlsStream::close() {
  asio::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

// --- connect -----------------------------------------------------------------------------------

SteadyTime rdp_connect_deadline(const RdpSessionParams& params) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint64_t>(params.connect_timeout_secs, 1));
}

// A timeout gets its own text; other failures name the host, the port and the reason.
Task<StrResult<TcpConnected>> rdp_tcp_connect(const RdpSessionParams& params, SteadyTime deadline) {
  const std::string& host = params.host;
  const uint16_t port = params.port;
  auto sock = co_await connect_tcp(host, port, deadline);
  if (!sock) {
    const TcpConnectError& e = sock.error();
    if (e.kind == TcpConnectError::Kind::TimedOut) co_return str_fail(connect_timeout_text(host, port));
    std::string why = e.kind == TcpConnectError::Kind::NoAddress ? "could not resolve to any address" : e.code.message();
    co_return str_fail("não foi possível conectar em " + host + ":" + std::to_string(port) + ": " + why);
  }
  asio::error_code ec;
  auto local = sock->local_endpoint(ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error about to be reported.
    asio::error_code ignored;
    sock->close(ignored);
    co_return str_fail(ec.message());
  }
  co_return TcpConnected{std::move(*sock), local};
}

// Pass the same buf on each call for a stream, because it holds bytes read beyond the current
// frame. If 25 bytes arrive and the frame is 19 long, 6 stay for the next call, which may then
// return without touching the stream.
Task<StrResult<Bytes>> read_frame(RdpStream& s, Bytes& buf) {
  for (;;) {
    auto cut = rdp::rdp_frame_length(buf);
    if (cut.invalid()) co_return str_fail(rdp::kBrokenFrameText);
    if (cut.complete()) {
      Bytes frame(buf.begin(), buf.begin() + std::ptrdiff_t(cut.length));
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(cut.length));
      co_return frame;
    }
    uint8_t tmp[65536];
    auto n = co_await s.read_some(std::span<uint8_t>(tmp, sizeof tmp));
    if (!n) co_return str_fail(n.error());
    if (*n == 0) co_return str_fail("not enough bytes");
    buf.insert(buf.end(), tmp, tmp + *n);
  }
}

}  // namespace sk
