// One TCP connection of the FTP client, plain or under TLS: the control connection and each data
// connection. TLS runs straight on the non-blocking socket; a wait is an asynchronous readiness wait,
// but for the blocks of a transfer on its own thread while their bytes keep moving (read_block,
// write_block).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/ssl.h>
#include <tl/expected.hpp>

#include "files/ftp/open_connections.hpp"
#include "files/ftp/tls.hpp"
#include "lib/runtime.hpp"

namespace sk {

// A failure of the connection: of the socket (`tls` false) or of the TLS layer, or a deadline
// passed (`timed_out`) while the connection waited.
struct NetError {
  bool tls = false;
  std::string text;
  bool timed_out = false;
};
template <class T>
using NetResult = tl::expected<T, NetError>;
inline tl::unexpected<NetError> net_fail(bool tls, std::string text) { return tl::unexpected(NetError{tls, std::move(text)}); }

class FtpStream {
 public:
  explicit FtpStream(asio::ip::tcp::socket socket);
  ~FtpStream();
  FtpStream(const FtpStream&) = delete;
  FtpStream& operator=(const FtpStream&) = delete;

  // Closed at once when the session's connections are ended; false (and closed now) when they
  // already are.
  bool watch_by(const std::shared_ptr<FtpOpenConnections>& set);
  // The operation running on `ex` uses the connection from now on: that close runs there.
  void use_from(asio::any_io_executor ex) { watch_.move(std::move(ex)); }
  // No close of the session's end runs after this (one running now is waited for).
  void unwatch() { watch_.reset(); }

  // Every wait below ends at its `deadline` (none by default) with a `timed_out` failure.

  // For a data connection: from now on a wait without a deadline of its own ends with a `timed_out`
  // failure once no byte has moved for `idle` (counted from the last byte moved or from the start of
  // the read or write that waits). One timer keeps the limit for all the waits and is set again only
  // when it expires; the stream must then be used from one executor (strand) only.
  void limit_idle(std::chrono::milliseconds idle);

  // Client handshake. `host` is sent as the server name unless it is an IP address; with `resume`
  // the configuration's newest session is offered.
  Task<NetResult<void>> start_tls(std::shared_ptr<FtpsConfig> config, std::string host, bool resume,
                                  SteadyTime deadline = SteadyTime::max());
  bool secured() const { return ssl_ != nullptr; }
  bool session_reused() const { return ssl_ && SSL_session_reused(ssl_); }

  // Up to buf.size() bytes; 0 when the peer has closed its side.
  Task<NetResult<size_t>> read_some(std::span<uint8_t> buf, SteadyTime deadline = SteadyTime::max());
  Task<NetResult<void>> write_all(std::span<const uint8_t> data, SteadyTime deadline = SteadyTime::max());

  // The blocks of a data transfer: `buf` filled (less only where the stream ends), or all of `data`
  // written. On the transfer's own thread (on_own_thread) the bytes are moved while they keep
  // moving by that thread, which waits on the socket itself; a socket quiet for longer than a moment
  // is waited on as by read_some and write_all (the idle limit of limit_idle included), and a close
  // handed to the thread's loop runs between turns. Elsewhere they are read and written as by
  // read_some and write_all.
  Task<NetResult<size_t>> read_block(std::span<uint8_t> buf);
  Task<NetResult<void>> write_block(std::span<const uint8_t> data);
  // Sends the TLS closing alert (under TLS), then ends the sending side of the TCP connection.
  Task<NetResult<void>> shutdown_send(SteadyTime deadline = SteadyTime::max());
  // Reads and discards until the peer closes, a read fails or `limit` passes; the outcome is not
  // reported.
  Task<void> drain(std::chrono::steady_clock::duration limit);
  void close();

  asio::ip::tcp::socket& socket() { return socket_; }

  // Called by the certificate check when the presented certificate is not the pinned one.
  void note_other_certificate() { other_certificate_ = true; }

 private:
  struct Watchdog;
  Task<NetResult<void>> wait_ready(asio::ip::tcp::socket::wait_type what, SteadyTime deadline);
  Task<NetResult<void>> wait_watched(asio::ip::tcp::socket::wait_type what);
  void note_moved() {
    if (watchdog_) moved_ = true;
  }
  // The idle limit of the next wait counts from `t`: the last byte a block moved, or its start.
  void idle_since(SteadyTime t);
  Task<NetResult<void>> wait_for(int ssl_error, SteadyTime deadline);
  NetError ssl_failure(int ssl_error);

  // What one turn of a block did (stream_pass.cpp).
  struct Pass {
    size_t moved = 0;
    SteadyTime last_moved{};  // when the last of them moved (set when `moved` > 0)
    bool ended = false;       // a read met the end of the stream
    bool quiet = false;       // the socket stood still for the moment a turn waits; `want_write` tells for what
    bool want_write = false;
    std::optional<NetError> error;
  };
  Task<NetResult<size_t>> run_block(uint8_t* in, const uint8_t* out, size_t size);
  Pass pass(uint8_t* in, const uint8_t* out, size_t size);
  // The socket's receive low-water mark (bytes): raised for the poll() of a block's read, one byte
  // (the system's default) for every wait of the event loop.
  void set_read_mark(int bytes);
  int read_mark_ = 1;

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;     // the deadline of the wait in progress
  std::shared_ptr<Watchdog> watchdog_;  // the idle limit (limit_idle), shared with its timer's handler
  bool moved_ = false;           // a byte moved (or a read or write began) since the last wait
  FtpConnectionWatch watch_;     // after socket_: given back before the socket goes
  std::shared_ptr<FtpsConfig> config_;
  SSL* ssl_ = nullptr;
  bool other_certificate_ = false;
};

}  // namespace sk
