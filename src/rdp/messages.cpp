/*
 * Builds what an RDP session sends out: a certificate question paired with the mailbox for its
 * verdict, and the byte form of control events and pixel data. A control event becomes JSON text
 * first and then gets its kind byte in front, while pixel data is packed into one buffer before
 * sending. No state is kept between calls.
 */
#include "rdp/messages.hpp"

#include <cstring>

#include "lib/json.hpp"

namespace sk {

std::pair<CertQuestion, std::shared_ptr<Mailbox<bool>>> make_cert_question(std::string fingerprint,
                                                                         std::shared_ptr<Wakeup> wakeup) {
  auto answer = make_mailbox<bool>(std::move(wakeup));
  auto gone = CancelToken::make();
  // The session's pointer shares the life of an Asker, not of the mailbox (which the reply's sender
  // also keeps): its last copy going tells the prompt that nobody waits any more.
  struct Asker {
    std::shared_ptr<Mailbox<bool>> box;
    std::shared_ptr<CancelToken> gone;
    ~Asker() {
      if (gone) gone->cancel();
    }
  };
  auto asker = std::make_shared<Asker>();
  asker->box = answer;
  asker->gone = gone;
  // This pointer leads to the mailbox but owns the Asker. After the return the caller's copies
  // alone keep the Asker alive, so dropping the last one cancels `gone`. Returning `answer`
  // instead would let the Asker die here and cancel the question at once.
  std::shared_ptr<Mailbox<bool>> held(asker, answer.get());
  return {CertQuestion{std::move(fingerprint), CertReply(Mailbox<bool>::Sender(answer)), gone}, held};
}

std::string rdp_control_event_json(const RdpControlEvent& e) {
  Json j = Json::object();
  switch (e.type) {
    case RdpControlEvent::Type::Connected:
    case RdpControlEvent::Type::Resized:
      j["type"] = e.type == RdpControlEvent::Type::Connected ? "connected" : "resized";
      j["width"] = e.width;
      j["height"] = e.height;
      break;
    case RdpControlEvent::Type::PointerDefault:
      j["type"] = "pointerDefault";
      break;
    case RdpControlEvent::Type::PointerHidden:
      j["type"] = "pointerHidden";
      break;
    case RdpControlEvent::Type::Closed:
      j["type"] = "closed";
      j["reason"] = e.reason ? Json(*e.reason) : Json(nullptr);
      j["error"] = e.error;
      break;
  }
  return json::dump_compact(j);
}

std::vector<uint8_t> rdp_control_event_bytes(const RdpControlEvent& e) {
  std::string text = rdp_control_event_json(e);
  std::vector<uint8_t> msg(1 + text.size());
  msg[0] = kRdpMsgControl;
  std::memcpy(msg.data() + 1, text.data(), text.size());
  return msg;
}

void rdp_send_pixel_message(const UiSender& ui, uint8_t kind, std::span<const uint8_t> header,
                            std::span<const uint8_t> payload) {
  std::vector<uint8_t> msg(1 + header.size() + payload.size());
  msg[0] = kind;
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!header.empty()) std::memcpy(msg.data() + 1, header.data(), header.size());
  if (!payload.empty()) std::memcpy(msg.data() + 1 + header.size(), payload.data(), payload.size());
  ui.send(PixelMessage{std::move(msg)});
}

void rdp_send_control_event(const UiSender& ui, const RdpControlEvent& e) { ui.send(e); }

std::array<uint8_t, 8> rdp_header4(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  // The low byte goes first whatever the machine's byte order: 1280 (0x0500) becomes 00 05.
  return {uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8),
          uint8_t(c), uint8_t(c >> 8), uint8_t(d), uint8_t(d >> 8)};
}

}  // namespace sk
