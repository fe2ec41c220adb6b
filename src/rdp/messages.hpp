// The messages an RDP session sends out of its thread, in order, on its UI-message channel: screen
// rectangles and pointer images, control events for the interface, and certificate questions for the
// event pump. The interface receives binary messages: a kind byte, a fixed header, a payload.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/mailbox.hpp"

namespace sk {

enum : uint8_t { kRdpMsgControl = 1, kRdpMsgRect = 2, kRdpMsgPointer = 3 };

// A screen rectangle (kind 2) or a pointer image (kind 3) in its wire form. It is built once, at its
// final length, on the session thread and reaches the interface unchanged.
struct PixelMessage {
  std::vector<uint8_t> bytes;
};

// A control event (kind 1): JSON with `type` first, members in this order.
struct RdpControlEvent {
  enum class Type { Connected, Resized, PointerDefault, PointerHidden, Closed };
  Type type = Type::Closed;
  uint16_t width = 0, height = 0;      // Connected, Resized
  std::optional<std::string> reason;   // Closed
  bool error = false;                  // Closed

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

// Where the verdict on a certificate question goes: the certificate check answers once; a reply
// dropped without an answer closes the answer's mailbox empty.
class CertReply {
 public:
  explicit CertReply(Mailbox<bool>::Sender slot) : slot_(std::move(slot)) {}
  CertReply(CertReply&&) noexcept = default;
  CertReply& operator=(CertReply&&) noexcept = default;
  CertReply(const CertReply&) = delete;
  CertReply& operator=(const CertReply&) = delete;

  // The first answer counts; later ones are dropped.
  void answer(bool accept) {
    slot_.send(accept);
    slot_.reset();
  }

 private:
  Mailbox<bool>::Sender slot_;
};

// The session needs the server certificate (TLS) or the server's RSA key (standard RDP security)
// confirmed: the event pump has the trust store decide and the reply carries the verdict back. It
// never reaches the interface.
struct CertQuestion {
  std::string fingerprint;  // "SHA256:" + unpadded base64
  CertReply reply;
  // Cancelled once the session has let go of the verdict's mailbox (answered, closed, timed out or
  // ended): the prompt asking for it is withdrawn.
  std::shared_ptr<CancelToken> asker_gone;
};
// The question and the mailbox its verdict arrives in. `wakeup` lets the waiting session watch the
// answer together with other mailboxes (its input channel). When the last copy of the returned
// mailbox pointer goes, the question's `asker_gone` is cancelled.
std::pair<CertQuestion, std::shared_ptr<Mailbox<bool>>> make_cert_question(
    std::string fingerprint, std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>());

// The UI-message channel of a session: the session thread sends, the event pump takes.
using UiMessage = std::variant<PixelMessage, RdpControlEvent, CertQuestion>;
using UiMessages = Mailbox<UiMessage>;
using UiSender = UiMessages::Sender;

// The event's JSON text (compact, `type` first; only what JSON requires is escaped).
std::string rdp_control_event_json(const RdpControlEvent& e);
// The event as the interface receives it: kind 1, then the JSON text.
std::vector<uint8_t> rdp_control_event_bytes(const RdpControlEvent& e);

// Sends one pixel message of exactly 1 + header + payload bytes; discarded silently when nobody listens.
void rdp_send_pixel_message(const UiSender& ui, uint8_t kind, std::span<const uint8_t> header,
                            std::span<const uint8_t> payload);
void rdp_send_control_event(const UiSender& ui, const RdpControlEvent& e);

// Four little-endian 16-bit numbers: the header of kinds 2 and 3.
std::array<uint8_t, 8> rdp_header4(uint16_t a, uint16_t b, uint16_t c, uint16_t d);

}  // namespace sk
