/*
 * Moves the bytes of one TCP connection, plain or through OpenSSL on the same socket; once
 * start_tls has set ssl_, reads, writes, the shutdown and the drain go through it. Reads and
 * writes try the non-blocking socket first and suspend in wait_ready when it would block. That
 * wait is bounded by the caller's deadline or, when there is none, by the idle limit that Watchdog
 * keeps. A sender finishes with shutdown_send, then drain, then close.
 */
#include "files/ftp/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/err.h>

#include "lib/net.hpp"
#include "lib/openssl_error.hpp"

namespace sk {

using asio::ip::tcp;

// The socket must be non-blocking: reads and writes count on would_block, and OpenSSL, working on
// the same descriptor, on WANT_READ or WANT_WRITE, where a blocking call would hold up the event
// loop.
FtpStream::FtpStream(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
}

// The idle limit of limit_idle. Its timer's handler runs on the executor of the waits and holds this
// state, not the stream: a stream gone (`socket` null) or a timer set again (another `generation`)
// leaves it nothing to do.
struct FtpStream::Watchdog {
  explicit Watchdog(const asio::any_io_executor& e) : timer(e), ex(e) {}
  asio::steady_timer timer;
  asio::any_io_executor ex;  // where the handler runs: the executor of the waits
  tcp::socket* socket = nullptr;
  std::chrono::milliseconds idle{};
  SteadyTime last_moved{};  // the last byte moved, or the start of the read or write that waits
  uint64_t generation = 0;
  bool armed = false;    // a timer wait is pending
  bool waiting = false;  // a readiness wait of the stream is in progress
  bool expired = false;  // the handler ended that wait

  SteadyTime due() const { return last_moved + idle; }

  // Static, with a shared pointer, so that the pending handler keeps the state alive after the
  // stream is gone. The new generation disarms the handler of an earlier wait, which still runs
  // when expires_at cancels it.
  static void arm(const std::shared_ptr<Watchdog>& self, SteadyTime at) {
    const uint64_t gen = ++self->generation;
    self->armed = true;
    self->timer.expires_at(at);
    self->timer.async_wait(asio::bind_executor(self->ex, [self, gen](asio::error_code) { fire(self, gen); }));
  }

  // Between waits the limit rests; during one it ends the wait when it is due, else it is set again.
  static void fire(const std::shared_ptr<Watchdog>& self, uint64_t gen) {
    if (!self->socket || gen != self->generation) return;
    self->armed = false;
    if (!self->waiting) return;
    // Bytes may have moved since the timer was set. With a limit of 30 s, a timer set at 0 and
    // bytes last moved at 20, it fires at 30, finds 50 due and is set again for 50.
    const SteadyTime at = self->due();
    if (std::chrono::steady_clock::now() < at) {
      arm(self, at);
      return;
    }
    // Set before the cancel, so that wait_watched can tell this timeout from another end of its
    // wait.
    self->expired = true;
    asio::error_code ec;
    self->socket->cancel(ec);
  }
};

FtpStream::~FtpStream() {
  // A timer handler may already be queued when the stream goes; the null `socket` makes it return
  // without touching the stream.
  if (watchdog_) {
    watchdog_->socket = nullptr;
    watchdog_->timer.cancel();
  }
  watch_.reset();
  // SSL_free leaves the descriptor open, as SSL_set_fd does not hand over its ownership; socket_
  // closes it.
  if (ssl_) SSL_free(ssl_);
}

// Starts the count now. A later call changes the limit in place; a timer already set too late for
// it is moved by the next wait.
void FtpStream::limit_idle(std::chrono::milliseconds idle) {
  if (!watchdog_) {
    watchdog_ = std::make_shared<Watchdog>(socket_.get_executor());
    watchdog_->socket = &socket_;
  }
  watchdog_->idle = idle;
  watchdog_->last_moved = std::chrono::steady_clock::now();
  moved_ = false;
}

// Counts the idle time from `t`, and clears moved_ so that the next wait does not replace `t` with
// its own time. When `t` is already older than the limit, that wait times out at once. Without
// limit_idle it does nothing.
void FtpStream::idle_since(SteadyTime t) {
  if (!watchdog_) return;
  watchdog_->last_moved = t;
  moved_ = false;
}

bool FtpStream::watch_by(const std::shared_ptr<FtpOpenConnections>& set) {
  if (watch_.watch(set, socket_.get_executor(), [this] { close(); })) return true;
  close();
  return false;
}

// To be called right after the failed OpenSSL call, which the caller precedes by clearing the
// error queue and errno: a syscall error with both still empty then means that the server closed
// the connection. A refused other certificate goes before whatever OpenSSL reports.
NetError FtpStream::ssl_failure(int ssl_error) {
  if (other_certificate_) return NetError{true, kOtherCertificateText};
  std::string queue = openssl_error_text();
  if (ssl_error == SSL_ERROR_SYSCALL && queue.empty()) {
    int err = errno;
    if (err == 0) return NetError{false, "connection closed by the server"};
    return NetError{false, std::strerror(err)};
  }
  if (queue.empty()) queue = "TLS error " + std::to_string(ssl_error);
  return NetError{true, queue};
}

Task<NetResult<void>> FtpStream::wait_watched(tcp::socket::wait_type what) {
  Watchdog& w = *watchdog_;
  const SteadyTime now = std::chrono::steady_clock::now();
  if (moved_) {
    w.last_moved = now;
    moved_ = false;
  }
  const SteadyTime due = w.due();
  if (now >= due) co_return tl::unexpected(NetError{false, "timed out", true});
  // A pending timer that fires by `due` is left alone, since fire sets it again if needed; this
  // spares a timer change on each wait. It is set here when none is pending or when a shortened
  // limit makes it too late.
  if (!w.armed || w.timer.expiry() > due) {
    w.ex = co_await asio::this_coro::executor;
    Watchdog::arm(watchdog_, due);
  }
  w.waiting = true;
  w.expired = false;
  asio::error_code ec;
  co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  w.waiting = false;
  // The socket may have become ready just before the cancel. Then `ec` is clear and the readiness
  // counts, not the timeout.
  if (w.expired) {
    w.expired = false;
    if (ec) co_return tl::unexpected(NetError{false, "timed out", true});
  }
  if (ec) co_return net_fail(false, ec.message());
  co_return NetResult<void>{};
}

Task<NetResult<void>> FtpStream::wait_ready(tcp::socket::wait_type what, SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  set_read_mark(1);  // a wait of the event loop wakes at the first byte
  // SteadyTime::max() stands for no deadline, and the idle limit applies then; a real deadline
  // takes its place.
  if (deadline == SteadyTime::max() && watchdog_) co_return co_await wait_watched(what);
  asio::error_code ec;
  if (deadline == SteadyTime::max()) {
    co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    if (std::chrono::steady_clock::now() >= deadline) co_return tl::unexpected(NetError{false, "timed out", true});
    timer_.expires_at(deadline);
    asio::error_code timer_ec;
    // The side that finishes first cancels the other; index 1 is the timer. With redirect_error a
    // failed socket wait also counts as finished, where an exception would leave the race waiting
    // for the timer.
    auto which = co_await (socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer_.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (which.index() == 1) co_return tl::unexpected(NetError{false, "timed out", true});
  }
  if (ec) co_return net_fail(false, ec.message());
  co_return NetResult<void>{};
}

// The direction comes from OpenSSL, not from the caller's operation, as a TLS read may have to
// write and the reverse. Anything but WANT_READ waits for writing, so callers pass one of the two
// WANT codes.
Task<NetResult<void>> FtpStream::wait_for(int ssl_error, SteadyTime deadline) {
  co_return co_await wait_ready(ssl_error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                deadline);
}

Task<NetResult<void>> FtpStream::start_tls(std::shared_ptr<FtpsConfig> config, std::string host, bool resume,
                                           SteadyTime deadline) {
  config_ = std::move(config);
  ERR_clear_error();
  ssl_ = SSL_new(config_->context());
  if (!ssl_) co_return net_fail(true, openssl_error_text());
  // Lets code that is given just the SSL*, such as a callback during the handshake, find this
  // stream.
  SSL_set_app_data(ssl_, this);
  if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) co_return net_fail(true, openssl_error_text());
  // The server name extension carries host names, not IP addresses.
  if (!is_ip_address(host) && !host.empty()) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (resume) {
    if (SSL_SESSION* s = config_->take_session()) {
      // SSL_set_session takes a reference of its own, so the one from take_session is released
      // here. Without a stored session the handshake is a full one.
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would distort its answer.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto w = co_await wait_for(e, deadline);
      if (!w) co_return w;
      continue;
    }
    co_return tl::unexpected(ssl_failure(e));
  }
  co_return NetResult<void>{};
}

// Gives at least one byte, or 0 at the end of the stream, for plain and TLS alike.
Task<NetResult<size_t>> FtpStream::read_some(std::span<uint8_t> buf, SteadyTime deadline) {
  note_moved();
  if (!ssl_) {
    // What the socket holds is taken at once; a wait only when it holds nothing.
    for (;;) {
      asio::error_code ec;
      size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) co_return n;
      if (ec == asio::error::eof) co_return size_t(0);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return net_fail(false, ec.message());
      auto w = co_await wait_ready(tcp::socket::wait_read, deadline);
      if (!w) co_return tl::unexpected(w.error());
    }
  }
  // A TLS read gives one record at most: records already received are taken in the same call.
  size_t total = 0;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
    if (rc == 1) {
      total += n;
      note_moved();
      if (total == buf.size()) co_return total;
      continue;
    }
    int e = SSL_get_error(ssl_, rc);
    // Bytes in hand are returned rather than waiting for more: with three 4 KiB records received
    // and a 16 KiB buffer, the fourth read wants more input and the call returns 12288.
    if (total > 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN)) {
      ERR_clear_error();
      co_return total;  // the end of the stream is seen again by the next call
    }
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t(0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto w = co_await wait_for(e, deadline);
      if (!w) co_return tl::unexpected(w.error());
      continue;
    }
    if (total > 0) co_return total;  // the failure is met again by the next call
    co_return tl::unexpected(ssl_failure(e));
  }
}

// Succeeds once all of `data` is handed over; a failure does not tell how much went out. The
// deadline is one point in time shared by all the waits.
Task<NetResult<void>> FtpStream::write_all(std::span<const uint8_t> data, SteadyTime deadline) {
  note_moved();
  if (!ssl_) {
    size_t off = 0;
    while (off < data.size()) {
      asio::error_code ec;
      size_t n = socket_.write_some(asio::buffer(data.data() + off, data.size() - off), ec);
      off += n;
      if (n > 0) note_moved();
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return net_fail(false, ec.message());
      auto w = co_await wait_ready(tcp::socket::wait_write, deadline);
      if (!w) co_return w;
    }
    co_return NetResult<void>{};
  }
  size_t off = 0;
  while (off < data.size()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    // After a WANT code OpenSSL expects the same write again; `off` moves on success only, so the
    // repeated call has the same arguments.
    int rc = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
    if (rc == 1) {
      off += n;
      note_moved();
      continue;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto w = co_await wait_for(e, deadline);
      if (!w) co_return w;
      continue;
    }
    co_return tl::unexpected(ssl_failure(e));
  }
  co_return NetResult<void>{};
}

// Ends the sending side and leaves receiving open for drain. The TLS closing alert goes first,
// since nothing can be sent after the TCP shutdown, by which the peer sees the end of the data.
Task<NetResult<void>> FtpStream::shutdown_send(SteadyTime deadline) {
  note_moved();
  if (ssl_) {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int rc = SSL_shutdown(ssl_);
      if (rc >= 0) break;  // 0: our alert is out, the peer's not yet read
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (e == SSL_ERROR_WANT_READ) break;  // the alert went out; reading is the drain's business
        auto w = co_await wait_for(e, deadline);
        if (!w) co_return w;
        continue;
      }
      co_return tl::unexpected(ssl_failure(e));
    }
  }
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return net_fail(false, ec.message());
  co_return NetResult<void>{};
}

Task<void> FtpStream::drain(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Set once for the whole drain: with a limit of 5 s, bytes arriving every 2 s do not extend it.
  // Losing the race below cancels the wait, not the expiry.
  asio::steady_timer timer(ex, limit);
  std::vector<uint8_t> buf(8192);
  for (;;) {
    if (ssl_) {
      // Through TLS: what the server still sends (a session ticket, its closing alert) is taken in.
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (rc == 1) continue;
      int e = SSL_get_error(ssl_, rc);
      ERR_clear_error();
      // The peer's closing alert or a failure ends the drain alike; neither is reported.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return;
      asio::error_code ec;
      auto ready = socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
      auto expire = timer.async_wait(asio::use_awaitable);
      auto which = co_await (std::move(ready) || std::move(expire));
      if (which.index() == 1 || ec) co_return;
      continue;
    }
    asio::error_code ec;
    auto read = socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    auto expire = timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(read) || std::move(expire));
    if (which.index() == 1) co_return;
    if (ec || std::get<0>(which) == 0) co_return;
  }
}

// Ends pending waits on the socket with an error, which is how a running operation is cut short.
// Errors are dropped, so it may be called again on a closed socket. No TLS alert is sent, and ssl_
// stays until the destructor.
void FtpStream::close() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace sk
