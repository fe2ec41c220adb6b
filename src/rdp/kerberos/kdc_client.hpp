// The KDC network client: each Kerberos request of Network Level Authentication goes out on its own
// TCP connection or UDP socket and the reply comes back in the TCP framing of RFC 4120 7.2.2
// (4-byte big-endian length, then the message), whatever the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lib/runtime.hpp"
#include "rdp/kerberos/kdc_reply.hpp"

namespace sk::rdp {

enum class KdcProtocol { Tcp, Udp, Http, Https };

struct KdcRequest {
  KdcProtocol protocol = KdcProtocol::Tcp;
  std::string host;             // empty when the URL has none
  std::optional<uint16_t> port; // 88 when absent
  std::vector<uint8_t> data;
};

// A KDC URL as "host", "host:port", "[v6]:port", with an optional "scheme://" in front (the scheme
// is not read here: the protocol is given separately). Nothing when the port is not a number.
std::optional<KdcRequest> kdc_request_from_url(KdcProtocol protocol, std::string_view url, std::vector<uint8_t> data);

// A failure of one request, as a connection error of the session: kind "custom" with a context and
// the I/O error's text as its cause, or kind "general" with only a context.
struct KdcError {
  enum class Kind { General, Custom };
  Kind kind = Kind::Custom;
  std::string context;  // "KDC (TCP)", "KDC (UDP)", "KDC por HTTP não é suportado"
  std::string cause;    // empty for General
  // "[context] erro: cause" / "[context] erro geral".
  std::string display() const;
};

inline constexpr size_t kKdcUdpBuffer = 48000;
inline constexpr std::chrono::seconds kKdcRequestLimit{10};

// Sends one request and returns the framed reply. Gives up after `limit` (10 s by default), so a
// silent KDC cannot hold the session.
Task<tl::expected<std::vector<uint8_t>, KdcError>> kdc_send(KdcRequest request,
                                                           std::chrono::steady_clock::duration limit = kKdcRequestLimit);

}  // namespace sk::rdp
