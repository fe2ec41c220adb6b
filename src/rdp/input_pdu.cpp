/*
 * Translates Input events into the fast-path wire form in two stages. InputEncoder::events() maps
 * one Input to zero or more FpEvents and remembers what is held down, so that ReleaseAll can undo
 * it later; encode_fast_path_input() then packs the list into one PDU. The encoder keeps state
 * between calls, so a session needs a single encoder fed in event order.
 */
#include "rdp/input_pdu.hpp"

#include <algorithm>

namespace sk {

namespace {
constexpr uint16_t kPtrMove = 0x0800, kPtrDown = 0x8000, kPtrButton1 = 0x1000, kPtrButton2 = 0x2000,
                   kPtrButton3 = 0x4000, kPtrWheel = 0x0200, kPtrHWheel = 0x0400, kPtrWheelNegative = 0x0100;
constexpr uint16_t kPtrxButton1 = 0x0001, kPtrxButton2 = 0x0002, kPtrxDown = 0x8000;

// Buttons 1 and 2 are crossed on purpose: input counts left, middle, right, while the protocol's
// button 2 is the right one. Pressing button 2 gives 0x2000 | 0x8000 = 0xA000, and its release is
// 0x2000 alone. Numbers above 4 give nothing.
std::optional<FpEvent> button_event(uint8_t button, bool down, uint16_t x, uint16_t y) {
  FpEvent e;
  e.x = x;
  e.y = y;
  switch (button) {
    case 0: e.code = FpEvent::Mouse; e.a = kPtrButton1; break;
    case 1: e.code = FpEvent::Mouse; e.a = kPtrButton3; break;
    case 2: e.code = FpEvent::Mouse; e.a = kPtrButton2; break;
    case 3: e.code = FpEvent::MouseX; e.a = kPtrxButton1; break;
    case 4: e.code = FpEvent::MouseX; e.a = kPtrxButton2; break;
    default: return std::nullopt;
  }
  if (down) e.a |= e.code == FpEvent::Mouse ? kPtrDown : kPtrxDown;
  return e;
}
}  // namespace

std::vector<FpEvent> InputEncoder::events(const Input& in, uint16_t w, uint16_t h) {
  // Last valid coordinates. A zero dimension gives 0, so positions collapse to the origin instead
  // of wrapping to 65535.
  uint16_t max_x = w ? uint16_t(w - 1) : 0, max_y = h ? uint16_t(h - 1) : 0;
  std::vector<FpEvent> out;
  switch (in.kind) {
    case Input::Kind::Key: {
      // ext is part of the key, since the same code with and without it names two different keys.
      // Repeated downs are stored once but still sent.
      if (in.down) keys_.insert({in.code, in.ext});
      else keys_.erase({in.code, in.ext});
      FpEvent e;
      e.code = FpEvent::Scancode;
      // Bit 0x01 marks a release and 0x02 an extended key, so releasing an extended key gives
      // 0x03.
      e.flags = uint8_t((in.down ? 0 : 0x01) | (in.ext ? 0x02 : 0));
      e.a = in.code;
      out.push_back(e);
      break;
    }
    case Input::Kind::Unicode: {
      FpEvent e;
      e.code = FpEvent::Unicode;
      e.flags = in.down ? 0 : 0x01;
      e.a = in.ch;
      out.push_back(e);
      break;
    }
    case Input::Kind::Move: {
      last_x_ = std::min(in.x, max_x);
      last_y_ = std::min(in.y, max_y);
      FpEvent e;
      e.code = FpEvent::Mouse;
      e.a = kPtrMove;
      e.x = last_x_;
      e.y = last_y_;
      out.push_back(e);
      break;
    }
    case Input::Kind::Button: {
      // The position is remembered because ReleaseAll sends its button releases there.
      last_x_ = std::min(in.x, max_x);
      last_y_ = std::min(in.y, max_y);
      if (in.down) buttons_.insert(in.button);
      else buttons_.erase(in.button);
      if (auto e = button_event(in.button, in.down, last_x_, last_y_)) out.push_back(*e);
      break;
    }
    case Input::Kind::Wheel: {
      uint16_t x = std::min(in.x, max_x), y = std::min(in.y, max_y);
      // One event carries at most 255 units, so 600 becomes 255, 255 and 90. A delta of 0 sends
      // nothing.
      int rest = in.delta;
      while (rest != 0) {
        int chunk = std::clamp(rest, -255, 255);
        rest -= chunk;
        FpEvent e;
        e.code = FpEvent::Mouse;
        e.a = in.horizontal ? kPtrHWheel : kPtrWheel;
        // Negative steps carry the low byte of the two's complement plus the sign bit: -120 gives
        // 0x88, then 0x188, and 0x388 with the vertical wheel flag.
        if (chunk < 0) e.a |= uint16_t(kPtrWheelNegative | (uint16_t(chunk) & 0xFF));
        else e.a |= uint16_t(chunk);
        e.x = x;
        e.y = y;
        out.push_back(e);
      }
      break;
    }
    case Input::Kind::Sync: {
      FpEvent e;
      e.code = FpEvent::Sync;
      e.flags = uint8_t((in.scroll ? 0x01 : 0) | (in.num ? 0x02 : 0) | (in.caps ? 0x04 : 0));
      out.push_back(e);
      break;
    }
    case Input::Kind::ReleaseAll: {
      // Taking the sets empties them, so a second ReleaseAll sends nothing.
      auto keys = std::exchange(keys_, {});
      auto buttons = std::exchange(buttons_, {});
      for (const auto& [code, ext] : keys) {
        FpEvent e;
        e.code = FpEvent::Scancode;
        e.flags = uint8_t(0x01 | (ext ? 0x02 : 0));
        e.a = code;
        out.push_back(e);
      }
      for (uint8_t b : buttons)
        if (auto e = button_event(b, false, last_x_, last_y_)) out.push_back(*e);
      break;
    }
    // Resize, CertAnswer and Close have no input event.
    default:
      break;
  }
  return out;
}

Bytes encode_fast_path_input(const std::vector<FpEvent>& events) {
  Bytes body;
  // Up to 15 events, the count fits in the header byte; above that it moves to a byte in front of
  // the events and the header holds 0. Three events give 0x0C in the header, while 20 put 0x14
  // first in the body.
  if (events.size() > 15) body.push_back(uint8_t(std::min<size_t>(events.size(), 255)));
  for (const auto& e : events) {
    // Flags take the low five bits and the code the top three: a Unicode release is 0x01 | 4 << 5
    // = 0x81. Sync is complete with this byte.
    body.push_back(uint8_t((e.flags & 0x1F) | (e.code << 5)));
    switch (e.code) {
      case FpEvent::Scancode: body.push_back(uint8_t(e.a)); break;
      case FpEvent::Unicode: append_u16le(body, e.a); break;
      case FpEvent::Mouse:
      case FpEvent::MouseX:
        append_u16le(body, e.a);
        append_u16le(body, e.x);
        append_u16le(body, e.y);
        break;
      case FpEvent::Sync: break;
    }
  }
  uint8_t count = events.size() > 15 ? 0 : uint8_t(events.size());
  return *build_fast_path_pdu(uint8_t(count << 2), body);  // at most 255 events of 7 bytes always fit
}

std::pair<uint16_t, uint16_t> rdp_resize_request(uint16_t width, uint16_t height) {
  // The low bit is cleared before limiting, and both limits are even, so the width stays even:
  // 1367 becomes 1366 and 8193 becomes 8192.
  auto limit = [](uint16_t v) -> uint16_t { return v < 201 ? 200 : v > 8192 ? 8192 : v; };
  return {limit(uint16_t(width & ~1u)), limit(height)};
}

}  // namespace sk
