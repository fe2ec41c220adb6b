// The devhost's WebSocket framing (RFC 6455, server side), without any I/O: a reader that turns the
// page's bytes into messages and control frames, checking every rule a server must check, and the
// writers of the host's own (unmasked) frames into an output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sk::websocket {

enum class Opcode : uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes the host sends or reads.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // a close frame without a code (never sent as one)
inline constexpr uint16_t kCloseInvalidData = 1007;  // a text message that is not UTF-8
inline constexpr uint16_t kCloseTooBig = 1009;

// What the bytes from the page came to. A page's message may carry secrets (the passwords of its
// calls): its bytes are wiped when the event goes or is assigned over.
struct Event {
  enum class Kind { text, binary, ping, pong, close, fail };
  Kind kind = Kind::fail;
  // text, binary: the message; ping, pong: the payload; close: the reason; fail: why, for the close frame.
  std::string data;
  // close: the peer's code (kCloseNoStatus when it gave none); fail: the code to close with.
  uint16_t code = 0;

  Event() = default;
  Event(Kind k, std::string d, uint16_t c) : kind(k), data(std::move(d)), code(c) {}
  Event(const Event&) = default;
  Event(Event&& o) noexcept;
  Event& operator=(const Event& o);
  Event& operator=(Event&& o) noexcept;
  ~Event();
};

// Reads the frames of one connection, from bytes fed in pieces of any size. A message is gathered
// from its fragments (control frames may come between them) and delivered whole; a message longer
// than `max_message` is refused from the header of the frame that would take it past the limit,
// before its payload is gathered. After a close or a failure, nothing more is read. What it gathers
// is wiped once it is handed on or dropped, also when its buffer grows.
class FrameReader {
 public:
  explicit FrameReader(size_t max_message) : max_message_(max_message) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // Appends to `out` what these bytes complete.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // A close or a failure was read: the rest of the input means nothing.
  bool finished() const { return finished_; }

 private:
  bool fail(std::vector<Event>& out, uint16_t code, std::string why);
  // The frame whose header is complete in header_; false after a failure.
  bool start_frame(std::vector<Event>& out);
  void end_frame(std::vector<Event>& out);

  size_t max_message_;
  bool finished_ = false;
  // The header of the frame being read (up to 14 bytes), then its payload.
  uint8_t header_[14] = {};
  size_t header_have_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::continuation;
  uint8_t mask_[4] = {};
  uint64_t payload_left_ = 0;
  uint64_t payload_done_ = 0;  // of this frame, for the mask's phase
  std::string control_;        // the payload of a control frame
  // The data message being gathered from its fragments.
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::text;
  std::string message_;
};

// The size of the header of an unmasked frame with this much payload.
size_t frame_header_size(uint64_t payload);
// Appends the header of one unmasked final frame; its payload follows it in `out`.
void append_frame_header(std::string& out, Opcode opcode, uint64_t payload);
// Appends one unmasked final frame.
void append_frame(std::string& out, Opcode opcode, std::string_view payload);
// Appends a close frame with `code` and as much of `reason` as fits (whole UTF-8 characters).
void append_close_frame(std::string& out, uint16_t code, std::string_view reason);

}  // namespace sk::websocket
