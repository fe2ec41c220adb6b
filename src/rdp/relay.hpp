// The relay between the protocol library (FreeRDP, on one end of a socket pair, speaking standard
// security framing without encryption) and the server (TLS, NLA, or standard RDP security).
//
// It answers the library's X.224 Connection Request locally, rewrites the library's MCS Connect
// Initial (serverSelectedProtocol and encryptionMethods), copies whole frames both ways through a
// RelaySecurity layer, and builds what the library cannot: fast-path input PDUs with several events
// and the Shutdown Request of a Close.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdp/wire.hpp"
#include "rdp/input.hpp"
#include "rdp/messages.hpp"
#include "rdp/session_params.hpp"
#include "rdp/stream.hpp"

namespace sk {

// The time by which the connection must be active, with the failure text past it.
struct ConnectDeadline {
  SteadyTime at;
  std::string text;
};

// What sits between the library's frames and the server. The TLS/NLA layer passes frames through;
// standard RDP security (src/rdp/standard_security) injects the Security Exchange PDU before the first Client
// Info PDU, encrypts and signs outgoing PDUs, decrypts incoming ones and rewrites the server security
// data of the Connect Response to "no encryption" before the library sees it.
class RelaySecurity {
 public:
  virtual ~RelaySecurity() = default;
  // encryptionMethods written into the library's client security data (0 under TLS/NLA).
  virtual uint32_t client_encryption_methods() const { return 0; }
  // A frame from the library (or one the relay built) on its way to the server: the frames to send
  // in its place, in order. An error ends the session with its text.
  virtual Task<StrResult<std::vector<Bytes>>> outgoing(Bytes frame);
  // A frame from the server on its way to the library; nothing: swallowed. An error ends the session.
  virtual StrResult<std::optional<Bytes>> incoming(Bytes frame);
  // While connecting, inputs are kept for the active session unless the layer discards them, as
  // standard security does. A Close ends the connection attempt either way.
  virtual bool discards_connect_inputs() const { return false; }
  // The layer's own bound on the connection (asked again whenever the relay wakes up while
  // connecting); nothing: the relay's.
  virtual std::optional<ConnectDeadline> connect_deadline() const { return std::nullopt; }
};

struct RelayParams {
  uint32_t selected_protocol = 0;  // what the server really selected
  uint8_t server_flags = 0;        // the server's negotiation flags, shown to the library
  std::string client_address;      // the real local address of the TCP connection
  // The bound on the rest of the connection, unless the security layer gives its own.
  std::optional<ConnectDeadline> connect_deadline;
};

// Runs the library over the relay until the session ends; the session's result.
Task<SessionEnd> run_relay(const RdpSessionParams& params, RelayParams relay, std::unique_ptr<RdpStream> server,
                           Bytes leftover, std::unique_ptr<RelaySecurity> security, RdpInputs* input,
                           const UiSender* ui);

// The library's Connect Initial with serverSelectedProtocol and encryptionMethods rewritten (every
// client core block of 216..512 bytes and every client security block of 12 bytes).
void rewrite_connect_initial(Bytes& frame, uint32_t selected_protocol, uint32_t encryption_methods);
// A Client Shutdown Request PDU (Share Data PDU type 0x24) on the I/O channel.
Bytes build_shutdown_request(uint16_t user_id, uint16_t io_channel, uint32_t share_id);
// The reason text of a Disconnect Provider Ultimatum frame.
std::optional<std::string> disconnect_ultimatum_reason(std::span<const uint8_t> frame);

}  // namespace sk
