/*
 * Turns the bytes a page sends into events and builds the frames sent back. The reader keeps its
 * state between calls, because a frame may arrive in pieces: feed collects the header byte by
 * byte, start_frame decodes it and checks order and size, feed unmasks the payload into a buffer,
 * and end_frame makes an event or leaves a fragment waiting. A failure or a received close sets
 * finished_, which stops the loop in feed.
 */
#include "shell/devhost/websocket_frames.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/secret_string.hpp"
#include "lib/text.hpp"

namespace sk::websocket {

namespace {

bool is_control(Opcode op) { return (uint8_t(op) & 0x8) != 0; }

bool known_opcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// The codes a peer may send in a close frame (the others are reserved or never sent).
bool valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The whole header's size, once its first two bytes are known.
size_t header_size(const uint8_t* h) {
  uint8_t len7 = h[1] & 0x7F;
  // A masked header with len7 at 126 takes 2 + 2 + 4 = 8 bytes; at 127 it takes 2 + 8 + 4 = 14,
  // exactly what header_ holds.
  size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  return size + ((h[1] & 0x80) ? 4 : 0);
}

}  // namespace

// Moving a short string copies it out of the inline buffer, so the source is wiped as well.
Event::Event(Event&& o) noexcept : kind(o.kind), data(std::move(o.data)), code(o.code) { wipe(o.data); }

Event& Event::operator=(const Event& o) {
  // Without this test, assigning an event to itself would wipe the data it is about to copy.
  if (this != &o) {
    wipe(data);
    kind = o.kind;
    data = o.data;
    code = o.code;
  }
  return *this;
}

Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
    wipe(data);
    kind = o.kind;
    data = std::move(o.data);
    wipe(o.data);
    code = o.code;
  }
  return *this;
}

Event::~Event() { wipe(data); }

FrameReader::~FrameReader() {
  wipe(message_);
  wipe(control_);
}

bool FrameReader::fail(std::vector<Event>& out, uint16_t code, std::string why) {
  finished_ = true;
  wipe(message_);
  wipe(control_);
  out.push_back(Event{Event::Kind::fail, std::move(why), code});
  return false;
}

void FrameReader::feed(std::string_view bytes, std::vector<Event>& out) {
  size_t i = 0;
  while (i < bytes.size() && !finished_) {
    if (!in_payload_) {
      header_[header_have_++] = uint8_t(bytes[i++]);
      if (header_have_ == 2) {
        // What the first two bytes settle is checked before the rest of the header is read.
        uint8_t op = header_[0] & 0x0F;
        if (header_[0] & 0x70) return (void)fail(out, kCloseProtocolError, "bits reservados no quadro");
        if (!known_opcode(op)) return (void)fail(out, kCloseProtocolError, "código de operação desconhecido");
        // start_frame copies four mask bytes without looking at this bit again, so an unmasked
        // frame must stop here.
        if (!(header_[1] & 0x80)) return (void)fail(out, kCloseProtocolError, "quadro do cliente sem máscara");
        if (is_control(Opcode(op)) && (!(header_[0] & 0x80) || (header_[1] & 0x7F) > 125))
          return (void)fail(out, kCloseProtocolError, "quadro de controle fragmentado ou longo demais");
      }
      if (header_have_ >= 2 && header_have_ == header_size(header_) && !start_frame(out)) return;
      continue;
    }
    std::string& dest = is_control(opcode_) ? control_ : message_;
    size_t n = size_t(std::min<uint64_t>(payload_left_, bytes.size() - i));
    size_t at = dest.size();
    dest.append(bytes.data() + i, n);
    char* p = dest.data() + at;
    // The mask repeats every 4 payload bytes and its phase must carry over between calls: after a
    // first piece of 5 bytes, the next byte uses mask_[5 & 3], which is mask_[1].
    for (size_t k = 0; k < n; ++k) p[k] = char(uint8_t(p[k]) ^ mask_[(payload_done_ + k) & 3]);
    payload_done_ += n;
    payload_left_ -= n;
    i += n;
    if (payload_left_ == 0) end_frame(out);
  }
}

bool FrameReader::start_frame(std::vector<Event>& out) {
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = Opcode(header_[0] & 0x0F);
  uint8_t len7 = header_[1] & 0x7F;
  size_t at = 2;
  uint64_t len = len7;
  if (len7 == 126) {
    len = (uint64_t(header_[2]) << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    len = 0;
    for (size_t k = 0; k < 8; ++k) len = (len << 8) | header_[2 + k];
    at = 10;
    if (len >> 63) return fail(out, kCloseProtocolError, "comprimento de quadro inválido");
  }
  std::copy(header_ + at, header_ + at + 4, mask_);
  header_have_ = 0;
  if (is_control(opcode_)) {
    wipe(control_);
    reserve_wiped(control_, size_t(len));
  } else {
    if (opcode_ == Opcode::continuation) {
      if (!in_message_) return fail(out, kCloseProtocolError, "continuação sem mensagem começada");
    } else {
      if (in_message_) return fail(out, kCloseProtocolError, "nova mensagem antes do fim da anterior");
      in_message_ = true;
      message_opcode_ = opcode_;
      wipe(message_);
    }
    // The subtraction can't wrap, as each earlier frame of the message passed this same test,
    // while adding a huge len could. With a limit of 100 and 60 bytes gathered, a frame of 50 is
    // refused because 50 > 40.
    if (len > max_message_ - message_.size())
      return fail(out, kCloseTooBig, fmt::format("mensagem acima do limite de {} bytes", max_message_));
    reserve_wiped(message_, message_.size() + size_t(len));
  }
  in_payload_ = true;
  payload_left_ = len;
  payload_done_ = 0;
  // Without a payload the frame is already complete; left to feed, it would wait for bytes of the
  // next one.
  if (len == 0) end_frame(out);
  return !finished_;
}

void FrameReader::end_frame(std::vector<Event>& out) {
  in_payload_ = false;
  switch (opcode_) {
    case Opcode::ping: out.push_back(Event{Event::Kind::ping, std::move(control_), 0}); return;
    case Opcode::pong: out.push_back(Event{Event::Kind::pong, std::move(control_), 0}); return;
    case Opcode::close: {
      struct Wiped {
        std::string& s;
        ~Wiped() { wipe(s); }
      } wiped{control_};
      if (control_.empty()) {
        finished_ = true;
        out.push_back(Event{Event::Kind::close, {}, kCloseNoStatus});
        return;
      }
      if (control_.size() == 1) return (void)fail(out, kCloseProtocolError, "fechamento com código incompleto");
      uint16_t code = uint16_t((uint8_t(control_[0]) << 8) | uint8_t(control_[1]));
      if (!valid_close_code(code)) return (void)fail(out, kCloseProtocolError, "código de fechamento inválido");
      std::string reason = control_.substr(2);
      if (!is_valid_utf8(reason)) return (void)fail(out, kCloseInvalidData, "motivo de fechamento não é UTF-8");
      finished_ = true;
      out.push_back(Event{Event::Kind::close, std::move(reason), code});
      return;
    }
    default: break;
  }
  // A fragment stays in message_ with in_message_ still true, so the next data frame must be a
  // continuation. UTF-8 is checked on the whole message because a character may be split between
  // two fragments.
  if (!fin_) return;
  in_message_ = false;
  if (message_opcode_ == Opcode::text && !is_valid_utf8(message_))
    return (void)fail(out, kCloseInvalidData, "mensagem de texto não é UTF-8");
  Event e{message_opcode_ == Opcode::text ? Event::Kind::text : Event::Kind::binary, std::move(message_), 0};
  wipe(message_);  // what a short message left in the inline buffer
  out.push_back(std::move(e));
}

// These limits must match the ones in append_frame_header: 125 bytes take a 2-byte header, 126
// take 4 and 65536 take 10.
size_t frame_header_size(uint64_t payload) { return payload < 126 ? 2 : payload < 65536 ? 4 : 10; }

void append_frame_header(std::string& out, Opcode opcode, uint64_t payload) {
  out.push_back(char(0x80 | uint8_t(opcode)));
  if (payload < 126) {
    out.push_back(char(payload));
  } else if (payload < 65536) {
    out.push_back(char(126));
    out.push_back(char(payload >> 8));
    out.push_back(char(payload & 0xFF));
  } else {
    out.push_back(char(127));
    for (int k = 7; k >= 0; --k) out.push_back(char((payload >> (8 * k)) & 0xFF));
  }
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  append_frame_header(out, opcode, payload.size());
  out.append(payload);
}

// The cut steps back while the first byte left out is a UTF-8 continuation byte: with a two-byte
// character at positions 122 and 123, n goes from 123 to 122 and the whole character is dropped. A
// reason that fits has n equal to its size and is never indexed.
void append_close_frame(std::string& out, uint16_t code, std::string_view reason) {
  // A control frame carries at most 125 bytes: the code and 123 of the reason, cut before a character.
  size_t n = std::min<size_t>(reason.size(), 123);
  while (n > 0 && n < reason.size() && (uint8_t(reason[n]) & 0xC0) == 0x80) --n;
  std::string payload;
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xFF));
  payload.append(reason.substr(0, n));
  append_frame(out, Opcode::close, payload);
}

}  // namespace sk::websocket
