// Turns Input events into fast-path input PDUs (TS_FP_INPUT_PDU), one PDU per Input.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "rdp/wire.hpp"
#include "rdp/input.hpp"

namespace sk {

struct FpEvent {
  enum Code : uint8_t { Scancode = 0, Mouse = 1, MouseX = 2, Sync = 3, Unicode = 4 };
  Code code = Scancode;
  uint8_t flags = 0;    // eventFlags (5 bits)
  uint16_t a = 0;       // key code / unicode unit / pointer flags
  uint16_t x = 0, y = 0;
  bool operator==(const FpEvent&) const = default;
};

// The state the events depend on: the pressed keys and buttons and the last pointer position.
class InputEncoder {
 public:
  // The events for one Input (empty: nothing to send). Clamps to a W×H desktop.
  std::vector<FpEvent> events(const Input& in, uint16_t w, uint16_t h);

 private:
  std::set<std::pair<uint8_t, bool>> keys_;
  std::set<uint8_t> buttons_;
  uint16_t last_x_ = 0, last_y_ = 0;
};

Bytes encode_fast_path_input(const std::vector<FpEvent>& events);

// The size a resize asks for: even width, both within 200..8192 (a value below 201 becomes 200).
std::pair<uint16_t, uint16_t> rdp_resize_request(uint16_t width, uint16_t height);

}  // namespace sk
