// The events that reach a running RDP session from outside its thread, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/json.hpp"
#include "lib/mailbox.hpp"

namespace sk {

// CertAnswer is a tag of the JSON form only: rdp_input drops it, and the verdict on a certificate
// travels back with its question (CertQuestion), never on the input channel.
struct Input {
  enum class Kind : uint8_t { Key, Unicode, Move, Button, Wheel, Sync, ReleaseAll, Resize, CertAnswer, Close };
  Kind kind = Kind::Close;
  uint8_t code = 0;     // Key
  bool ext = false;     // Key
  bool down = false;    // Key, Unicode, Button
  uint16_t ch = 0;      // Unicode
  uint16_t x = 0, y = 0;  // Move, Button, Wheel
  uint8_t button = 0;   // Button
  int16_t delta = 0;    // Wheel
  bool horizontal = false;  // Wheel
  bool caps = false, num = false, scroll = false;  // Sync
  uint16_t width = 0, height = 0;  // Resize
  bool accept = false;  // CertAnswer

  static Input close() { return Input{}; }
  bool operator==(const Input&) const = default;
};

// The input channel of a session: the session thread takes the events; its entry in rdp_sessions
// and the event pump hold senders.
using RdpInputs = Mailbox<Input>;
using RdpInputSender = RdpInputs::Sender;

// The variant named by a "type" text (exact case).
std::optional<Input::Kind> rdp_input_tag(std::string_view tag);
// One event from its JSON object, or from an array [tag, fields...].
json::JResult<Input> deserialize_rdp_input(const Json& v);

}  // namespace sk
