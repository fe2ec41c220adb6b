// Byte streams of an RDP session on its single-threaded runtime: TCP with the connect deadline, and
// TLS (OpenSSL with memory BIOs, so post-handshake records never stall a read).
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <openssl/ssl.h>
#include <tl/expected.hpp>

#include "lib/runtime.hpp"
#include "rdp/wire.hpp"

namespace sk {

struct RdpSessionParams;

template <class T>
using StrResult = tl::expected<T, std::string>;
using StrStatus = tl::expected<void, std::string>;
inline tl::unexpected<std::string> str_fail(std::string s) { return tl::unexpected<std::string>(std::move(s)); }

// Lets one task at a time through (single-threaded runtime only).
class SerialGate {
 public:
  Task<void> acquire();
  void release();

 private:
  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// The uniform stream the relay talks to the server through.
class RdpStream {
 public:
  virtual ~RdpStream() = default;
  // 0 bytes: the peer closed.
  virtual Task<StrResult<size_t>> read_some(std::span<uint8_t> buf) = 0;
  virtual Task<StrStatus> write_all(std::span<const uint8_t> data) = 0;
  virtual void close() = 0;
};

// A plain stream socket: TCP to the server, or the relay's end of the socket pair to the library.
template <class Socket>
class SocketStream final : public RdpStream {
 public:
  using socket_type = Socket;
  explicit SocketStream(Socket s) : sock_(std::move(s)) {}
  Task<StrResult<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<StrStatus> write_all(std::span<const uint8_t> data) override;
  void close() override;
  Socket& socket() { return sock_; }

 private:
  Socket sock_;
  SerialGate gate_;
};
using TcpStream = SocketStream<asio::ip::tcp::socket>;
using LocalStream = SocketStream<asio::local::stream_protocol::socket>;
extern template class SocketStream<asio::ip::tcp::socket>;
extern template class SocketStream<asio::local::stream_protocol::socket>;

class TlsStream final : public RdpStream {
 public:
  // `leftover`: bytes already read from the socket that belong to the TLS stream.
  TlsStream(asio::ip::tcp::socket s, Bytes leftover);
  ~TlsStream() override;
  // Client handshake; the certificate is accepted here (trust is decided by the caller).
  Task<StrStatus> handshake(const std::string& host);
  // The leaf certificate in DER, or nothing.
  std::optional<Bytes> peer_leaf_der() const;
  Task<StrResult<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<StrStatus> write_all(std::span<const uint8_t> data) override;
  void close() override;

 private:
  Task<StrStatus> flush();
  Task<StrStatus> fill();
  std::string ssl_error_text(int rc);
  asio::ip::tcp::socket sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // network → SSL
  BIO* wbio_ = nullptr;  // SSL → network
  SerialGate gate_;
  Bytes leftover_;
};

// The deadline of one connection attempt: the session's connect time from now (0 counts as 1 s). It
// bounds the attempt's TCP connect and every step of its opening that waits on the server.
SteadyTime rdp_connect_deadline(const RdpSessionParams& params);

// Opens the TCP connection within the attempt's deadline; the texts of the connect step.
struct TcpConnected {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint local;
};
Task<StrResult<TcpConnected>> rdp_tcp_connect(const RdpSessionParams& params, SteadyTime deadline);

// Reads one whole TPKT or fast-path frame (from `buf` first, then the stream). An impossible frame
// length is an error; the end of the stream gives "not enough bytes".
Task<StrResult<Bytes>> read_frame(RdpStream& s, Bytes& buf);

}  // namespace sk
