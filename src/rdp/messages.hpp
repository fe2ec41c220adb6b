// The binary messages an RDP session sends to the interface: a kind byte, a fixed header, a payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp/thread_queue.hpp"

namespace sk {

using UiSender = QueueSender<std::vector<uint8_t>>;
using UiReceiver = QueueReceiver<std::vector<uint8_t>>;

enum : uint8_t { kRdpMsgControl = 1, kRdpMsgRect = 2, kRdpMsgPointer = 3 };

// A control event (kind 1): JSON with `type` first, members in this order.
struct RdpControlEvent {
  enum class Type { Cert, Connected, Resized, PointerDefault, PointerHidden, Closed };
  Type type = Type::Closed;
  std::string fingerprint;             // Cert
  uint16_t width = 0, height = 0;      // Connected, Resized
  std::optional<std::string> reason;   // Closed
  bool error = false;                  // Closed

  static RdpControlEvent cert(std::string fp) {
    RdpControlEvent e;
    e.type = Type::Cert;
    e.fingerprint = std::move(fp);
    return e;
  }
  static RdpControlEvent size_event(Type t, uint16_t w, uint16_t h) {
    RdpControlEvent e;
    e.type = t;
    e.width = w;
    e.height = h;
    return e;
  }
  static RdpControlEvent simple(Type t) {
    RdpControlEvent e;
    e.type = t;
    return e;
  }
  static RdpControlEvent closed(std::optional<std::string> reason, bool error) {
    RdpControlEvent e;
    e.type = Type::Closed;
    e.reason = std::move(reason);
    e.error = error;
    return e;
  }
};

// The event's JSON text (compact, `type` first; only what JSON requires is escaped).
std::string rdp_control_event_json(const RdpControlEvent& e);

// One message of exactly 1 + header + payload bytes; discarded silently when nobody listens.
void rdp_send_ui_message(const UiSender& ui, uint8_t kind, std::span<const uint8_t> header,
                         std::span<const uint8_t> payload);
void rdp_send_control_event(const UiSender& ui, const RdpControlEvent& e);

// Four little-endian 16-bit numbers: the header of kinds 2 and 3.
std::array<uint8_t, 8> rdp_header4(uint16_t a, uint16_t b, uint16_t c, uint16_t d);

}  // namespace sk
