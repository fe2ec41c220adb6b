// The server side of a SOCKS5 handshake (RFC 1928) as a dynamic tunnel runs it on each client: no
// authentication, CONNECT only, address types IPv4, domain name and IPv6.
//
// Socks5Parser is the protocol alone, fed exactly the bytes it asks for; socks5_handshake runs it on a
// client socket. It has no time-out of its own: the forwarder bounds each client's handshake in time
// and in number (forward.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime.hpp"

namespace sk {

struct SocksTarget {
  std::string host;  // dotted IPv4, RFC 5952 IPv6 without brackets, or the name as sent
  uint16_t port = 0;
};

// Reply codes the forwarder sends.
inline constexpr uint8_t kSocksSucceeded = 0x00;
inline constexpr uint8_t kSocksHostUnreachable = 0x04;
inline constexpr uint8_t kSocksCommandNotSupported = 0x07;
inline constexpr uint8_t kSocksAddressNotSupported = 0x08;

// The 10-byte reply: 05 code 00 01 00 00 00 00 00 00.
std::vector<uint8_t> socks5_reply_bytes(uint8_t code);

// A handshake error: an I/O error with the protocol's text.
AppError socks_error(std::string text);

class Socks5Parser {
 public:
  struct Step {
    std::vector<uint8_t> reply;         // to write before anything else happens
    std::optional<std::string> error;   // the handshake failed (after `reply`, if any, is written)
    std::optional<SocksTarget> target;  // the handshake is done
  };
  // How many bytes the next feed() must carry; 0 once the handshake has ended.
  size_t wanted() const { return wanted_; }
  Step feed(std::span<const uint8_t> bytes);

 private:
  enum class Stage { Greeting, Methods, Request, Ipv4, NameLength, Name, Ipv6, Port, Ended };
  Step methods(std::span<const uint8_t> m);
  Step host_done(std::string host);
  Step fail(std::string text, std::vector<uint8_t> reply = {});
  Stage stage_ = Stage::Greeting;
  size_t wanted_ = 2;
  std::string host_;
};

// Reads the greeting, writes the method selection, reads the CONNECT request; writes a reply itself
// only to refuse a command or an address type. A failed write's error replaces the protocol's.
Task<Result<SocksTarget>> socks5_handshake(asio::ip::tcp::socket& client);
// Writes the 10-byte reply with the code.
Task<Status> socks5_reply(asio::ip::tcp::socket& client, uint8_t code);

}  // namespace sk
