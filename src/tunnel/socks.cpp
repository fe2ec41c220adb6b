/*
 * Decodes the server side of a SOCKS5 handshake with a state machine that does no I/O, and drives
 * it over a socket with a coroutine. Each feed() takes one complete piece of the message, then
 * sets the next stage and its byte count, so stage_ and wanted_ must change together. The socket
 * loop reads that many bytes, feeds them and writes the step's reply before it acts on the error
 * or target. It returns once the target is known without telling the client of success; that
 * answer goes through socks5_reply, with a code its caller picks.
 */
#include "tunnel/socks.hpp"

#include <algorithm>
#include <array>

#include "lib/text.hpp"
#include "tunnel/address_text.hpp"

namespace sk {

std::vector<uint8_t> socks5_reply_bytes(uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

AppError socks_error(std::string text) { return AppError::io(std::move(text)); }

Socks5Parser::Step Socks5Parser::fail(std::string text, std::vector<uint8_t> reply) {
  stage_ = Stage::Ended;
  wanted_ = 0;
  Step s;
  s.reply = std::move(reply);
  s.error = std::move(text);
  return s;
}

Socks5Parser::Step Socks5Parser::methods(std::span<const uint8_t> m) {
  // Method 0x00 is "no authentication" and 0xFF answers that no offered method will do. A greeting
  // 05 02 00 02 leads here with {00, 02} and is answered 05 00.
  if (std::find(m.begin(), m.end(), uint8_t(0x00)) == m.end()) return fail("cliente exige autenticação", {0x05, 0xFF});
  stage_ = Stage::Request;
  wanted_ = 4;
  Step s;
  s.reply = {0x05, 0x00};
  return s;
}

Socks5Parser::Step Socks5Parser::host_done(std::string host) {
  host_ = std::move(host);
  stage_ = Stage::Port;
  wanted_ = 2;
  return {};
}

namespace {
// A name the SSH server can be asked for: valid UTF-8 and no NUL (which would cut it short on the
// wire of the channel request).
bool acceptable_name(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }
}  // namespace

Socks5Parser::Step Socks5Parser::feed(std::span<const uint8_t> b) {
  if (b.size() != wanted_) fatal("SOCKS5 parser fed the wrong number of bytes");
  switch (stage_) {
    case Stage::Greeting:
      if (b[0] != 0x05) return fail("não é SOCKS5");
      // With no methods there is nothing more to read, and a wanted_ of 0 would look like the end,
      // so the empty list is refused at once.
      if (b[1] == 0) return methods({});
      stage_ = Stage::Methods;
      wanted_ = b[1];
      return {};
    case Stage::Methods:
      return methods(b);
    case Stage::Request:
      if (b[0] != 0x05) return fail("versão inválida");
      if (b[1] != 0x01) return fail("apenas CONNECT é suportado", socks5_reply_bytes(kSocksCommandNotSupported));
      // The reserved byte b[2] is ignored. IPv4 and IPv6 have fixed sizes, while a name needs its
      // length byte first.
      switch (b[3]) {
        case 0x01: stage_ = Stage::Ipv4; wanted_ = 4; return {};
        case 0x03: stage_ = Stage::NameLength; wanted_ = 1; return {};
        case 0x04: stage_ = Stage::Ipv6; wanted_ = 16; return {};
        default: return fail("tipo de endereço não suportado", socks5_reply_bytes(kSocksAddressNotSupported));
      }
    case Stage::Ipv4:
      return host_done(ipv4_to_string({b[0], b[1], b[2], b[3]}));
    case Stage::NameLength:
      // An empty name skips the Name stage, which would want 0 bytes, and goes on to the port with
      // an empty host.
      if (b[0] == 0) return host_done("");
      stage_ = Stage::Name;
      wanted_ = b[0];
      return {};
    case Stage::Name: {
      std::string name(reinterpret_cast<const char*>(b.data()), b.size());
      if (!acceptable_name(name)) return fail("nome de host inválido");
      return host_done(std::move(name));
    }
    case Stage::Ipv6: {
      std::array<uint8_t, 16> a{};
      std::copy(b.begin(), b.end(), a.begin());
      return host_done(ipv6_to_string(a));
    }
    case Stage::Port: {
      stage_ = Stage::Ended;
      wanted_ = 0;
      Step s;
      // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
      s.target = SocksTarget{std::move(host_), uint16_t(b[0] << 8 | b[1])};
      return s;
    }
    case Stage::Ended:
      break;
  }
  fatal("SOCKS5 parser fed after the end");
}

Task<Result<SocksTarget>> socks5_handshake(asio::ip::tcp::socket& client) {
  Socks5Parser parser;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.resize(parser.wanted());
    if (!buf.empty()) {
      asio::error_code ec;
      co_await asio::async_read(client, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(AppError::io(ec));
    }
    // A step that ends the parser carries an error or a target, so the loop returns before it
    // could feed an ended parser, which is fatal.
    auto step = parser.feed(buf);
    if (!step.reply.empty()) {
      asio::error_code ec;
      co_await asio::async_write(client, asio::buffer(step.reply), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(AppError::io(ec));
    }
    if (step.error) co_return fail(socks_error(std::move(*step.error)));
    if (step.target) co_return std::move(*step.target);
  }
}

Task<Status> socks5_reply(asio::ip::tcp::socket& client, uint8_t code) {
  auto bytes = socks5_reply_bytes(code);
  asio::error_code ec;
  co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(AppError::io(ec));
  co_return Status{};
}

}  // namespace sk
