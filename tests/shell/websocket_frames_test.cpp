// The devhost's WebSocket framing: the reader of the page's frames (each case fed whole and byte by
// byte) and the writers of the host's frames.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/text.hpp"
#include "shell/devhost/websocket_frames.hpp"

using namespace sk;
using namespace sk::websocket;

namespace {

using Kind = Event::Kind;

// One frame of test input, valid or not. The defaults describe a final, masked frame with clear
// reserved bits and a true length, so a table row spells out only what differs: {1, "a", true,
// false} is an unmasked text frame. The constructor checks nothing, since broken frames are needed
// too.
struct Frame {
  Frame(uint8_t opcode, std::string payload, bool fin = true, bool masked = true, uint8_t rsv = 0,
        std::optional<uint64_t> declared = std::nullopt)
      : opcode(opcode), payload(std::move(payload)), fin(fin), masked(masked), rsv(rsv), declared(declared) {}
  uint8_t opcode;
  std::string payload;
  bool fin;
  bool masked;
  uint8_t rsv;  // the three reserved bits, as they sit in the first byte (0x70)
  // The length as written in the header, when it is not the payload's own (a lie, or past the limit).
  std::optional<uint64_t> declared;
};

// A frame as a client writes it: masked with a key that changes every byte.
std::string client_frame(const Frame& f) {
  std::string out;
  // The three parts are only OR-ed together, so an opcode above 15 would spill into the reserved
  // bits. A final ping gives 0x80 | 9 = 0x89.
  out.push_back(char((f.fin ? 0x80 : 0) | f.rsv | f.opcode));
  // A declared length changes the header alone; the payload is still appended as it is. With an
  // empty payload and 1 << 40 declared, the result is 10 header bytes and 4 key bytes, with
  // nothing behind them.
  uint64_t n = f.declared.value_or(f.payload.size());
  uint8_t mask_bit = f.masked ? 0x80 : 0;
  // The shortest form that holds the length: up to 125 in the second byte itself, up to 65535 in
  // two more bytes, above that in eight, highest byte first. A masked payload of 200 bytes gives
  // 0xFE 0x00 0xC8.
  if (n < 126) {
    out.push_back(char(mask_bit | n));
  } else if (n < 65536) {
    out.push_back(char(mask_bit | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char((n >> (8 * i)) & 0xFF));
  }
  const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (f.masked) out.append(reinterpret_cast<const char*>(mask), 4);
  // The key index starts at 0 in every frame. A reader fed in pieces has to remember its place in
  // the key within a frame and start over at the next, or the text comes out garbled.
  for (size_t i = 0; i < f.payload.size(); ++i)
    out.push_back(f.masked ? char(uint8_t(f.payload[i]) ^ mask[i % 4]) : f.payload[i]);
  return out;
}

// Frames follow each other with no separator, so the reader finds each boundary from the lengths
// alone.
std::string frames(std::initializer_list<Frame> list) {
  std::string out;
  for (const auto& f : list) out += client_frame(f);
  return out;
}

std::string close_payload(uint16_t code, const std::string& reason = {}) {
  // The braces build a string of two characters; parentheses would mean a count and a fill
  // character. Code 1000 becomes 0x03 0xE8.
  return std::string{char(code >> 8), char(code & 0xFF)} + reason;
}

// Text for a failed comparison. The names are indexed by the number of the kind, so their order
// has to follow the enum. Data is cut to 40 bytes to keep the 70000-byte case readable.
std::string describe(const std::vector<Event>& events) {
  std::string s;
  for (const auto& e : events) {
    static const char* names[] = {"text", "binary", "ping", "pong", "close", "fail"};
    s += std::string(names[int(e.kind)]) + "(" + std::to_string(e.code) + "," +
         (e.kind == Kind::fail ? "…" : e.data.substr(0, 40)) + ") ";
  }
  return s;
}

// The events, with the texts of failures left out (they are for the close frame and the log).
std::vector<Event> read_all(const std::string& input, size_t limit, bool byte_by_byte) {
  // A new reader for each call, so no half-read message or finished state passes from one case to
  // the next.
  FrameReader reader(limit);
  std::vector<Event> out;
  if (byte_by_byte) {
    // One byte for each call splits headers, lengths, keys and characters at every possible place;
    // the events must still equal those of the whole input.
    for (char c : input) reader.feed(std::string_view(&c, 1), out);
  } else {
    reader.feed(input, out);
  }
  for (auto& e : out)
    if (e.kind == Kind::fail) e.data.clear();
  return out;
}

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
  // Checked first, because the loop indexes both lists by the size of the first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].data != b[i].data || a[i].code != b[i].code) return false;
  return true;
}

Event text(std::string s) { return {Kind::text, std::move(s), 0}; }
// The empty data matches what read_all leaves in a failure, so only the code is compared.
Event failure(uint16_t code) { return {Kind::fail, {}, code}; }

}  // namespace

TEST(WebSocketFrames, ReadsTheFramesAClientMaySendAndRefusesTheRest) {
  // Above 65535, so client_frame writes the eight-byte length.
  const std::string big(70000, 'x');
  struct Case {
    Case(const char* what, std::string input, std::vector<Event> expected, size_t limit = 1u << 20)
        : what(what), input(std::move(input)), expected(std::move(expected)), limit(limit) {}
    const char* what;
    std::string input;
    std::vector<Event> expected;
    size_t limit;
  };
  // Limits are tested from both sides: with 10, fragments of 6 and 4 bytes pass, while 6 and 5
  // fail. The top-bit length is also far over its limit, yet expects a protocol error, so that
  // check has to come before the size check.
  const Case cases[] = {
      {"one text", frames({{1, "olá"}}), {text("olá")}},
      {"empty text", frames({{1, ""}}), {text("")}},
      {"binary", frames({{2, std::string("\0\xFF", 2)}}), {{Kind::binary, std::string("\0\xFF", 2), 0}}},
      {"two messages", frames({{1, "a"}, {1, "b"}}), {text("a"), text("b")}},
      {"fragmented text", frames({{1, "ab", false}, {0, "cd", false}, {0, "ef"}}), {text("abcdef")}},
      {"ping between fragments", frames({{1, "ab", false}, {9, "p"}, {10, "q"}, {0, "cd"}}),
       {{Kind::ping, "p", 0}, {Kind::pong, "q", 0}, text("abcd")}},
      {"a character split across fragments", frames({{1, "ol\xC3", false}, {0, "\xA1"}}), {text("olá")}},
      {"16-bit length", frames({{1, std::string(200, 'y')}}), {text(std::string(200, 'y'))}},
      {"64-bit length", frames({{1, big}}), {text(big)}},
      {"empty fragments", frames({{1, "", false}, {0, "", false}, {0, "z"}}), {text("z")}},
      {"close with code and reason", frames({{8, close_payload(1000, "tchau")}}), {{Kind::close, "tchau", 1000}}},
      {"close without code", frames({{8, ""}}), {{Kind::close, "", kCloseNoStatus}}},
      {"close with an application code", frames({{8, close_payload(4000)}}), {{Kind::close, "", 4000}}},
      {"nothing after a close", frames({{8, close_payload(1001)}, {1, "later"}}), {{Kind::close, "", 1001}}},
      {"close with half a code", frames({{8, "\x03"}}), {failure(kCloseProtocolError)}},
      {"close with a reserved code", frames({{8, close_payload(1005)}}), {failure(kCloseProtocolError)}},
      {"close with code 1006", frames({{8, close_payload(1006)}}), {failure(kCloseProtocolError)}},
      {"close with code 999", frames({{8, close_payload(999)}}), {failure(kCloseProtocolError)}},
      {"close with code 5000", frames({{8, close_payload(5000)}}), {failure(kCloseProtocolError)}},
      {"close whose reason is not UTF-8", frames({{8, close_payload(1000, "\xC3(")}}), {failure(kCloseInvalidData)}},
      {"unmasked", frames({{1, "a", true, false}}), {failure(kCloseProtocolError)}},
      {"reserved bit 1", frames({{1, "a", true, true, 0x40}}), {failure(kCloseProtocolError)}},
      {"reserved bit 3", frames({{1, "a", true, true, 0x10}}), {failure(kCloseProtocolError)}},
      {"opcode 3", frames({{3, "a"}}), {failure(kCloseProtocolError)}},
      {"opcode 0xB", frames({{0xB, "a"}}), {failure(kCloseProtocolError)}},
      {"continuation without a message", frames({{0, "a"}}), {failure(kCloseProtocolError)}},
      {"a new message inside a fragmented one", frames({{1, "a", false}, {1, "b"}}), {failure(kCloseProtocolError)}},
      {"fragmented ping", frames({{9, "a", false}}), {failure(kCloseProtocolError)}},
      {"ping of 126 bytes", frames({{9, std::string(126, 'p')}}), {failure(kCloseProtocolError)}},
      {"ping of 125 bytes", frames({{9, std::string(125, 'p')}}), {{Kind::ping, std::string(125, 'p'), 0}}},
      {"length with its top bit", client_frame(Frame(1, "", true, true, 0, uint64_t(1) << 63)),
       {failure(kCloseProtocolError)}},
      {"text that is not UTF-8", frames({{1, "ol\xC3"}}), {failure(kCloseInvalidData)}},
      {"a surrogate in text", frames({{1, "\xED\xA0\x80"}}), {failure(kCloseInvalidData)}},
      {"bad UTF-8 after a good message", frames({{1, "ok"}, {1, "\xFF"}, {1, "never"}}),
       {text("ok"), failure(kCloseInvalidData)}},
      {"binary is not checked as text", frames({{2, "\xFF"}}), {{Kind::binary, "\xFF", 0}}},
      {"message at the limit", frames({{1, "0123456789"}}), {text("0123456789")}, 10},
      {"message over the limit", frames({{1, "0123456789a"}}), {failure(kCloseTooBig)}, 10},
      {"fragments over the limit together", frames({{1, "012345", false}, {0, "6789a"}}),
       {failure(kCloseTooBig)}, 10},
      {"fragments at the limit together", frames({{1, "012345", false}, {0, "6789"}}), {text("0123456789")}, 10},
      // Only the header of a frame that would take the message past the limit: refused before its payload.
      {"a header over the limit", client_frame(Frame(1, "", true, true, 0, uint64_t(1) << 40)), {failure(kCloseTooBig)},
       1u << 20},
      {"control frames do not count in the limit", frames({{1, "01234", false}, {9, "0123456789"}, {0, "56789"}}),
       {{Kind::ping, "0123456789", 0}, text("0123456789")}, 10},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      auto got = read_all(c.input, c.limit, byte_by_byte);
      // A mismatch does not end the test, so one run lists every failing case.
      EXPECT_TRUE(same(got, c.expected)) << c.what << (byte_by_byte ? " (byte by byte)" : "") << ": got "
                                         << describe(got) << "expected " << describe(c.expected);
    }
  }
}

TEST(WebSocketFrames, ReaderStopsAfterACloseOrAFailure) {
  FrameReader reader(100);
  std::vector<Event> out;
  reader.feed(frames({{1, "a"}}), out);
  EXPECT_FALSE(reader.finished());
  // Unmasked, which the reader refuses.
  reader.feed(frames({{1, "a", true, false}}), out);
  EXPECT_TRUE(reader.finished());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].kind, Kind::fail);
  EXPECT_FALSE(out[1].data.empty());  // a reason for the close frame
  // A valid frame, yet it must add no event: after a failure the rest of the stream is ignored.
  reader.feed(frames({{1, "b"}}), out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(WebSocketFrames, WritesUnmaskedFinalFrames) {
  struct Case {
    uint64_t payload;
    std::string header;
  };
  // Lengths on both sides of each change of form: 125 and 126, 65535 and 65536. Headers holding a
  // zero byte are given with their size, since a plain literal would end at that byte.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string out;
    append_frame_header(out, Opcode::text, c.payload);
    EXPECT_EQ(out, c.header) << c.payload;
    // The size computed in advance has to agree with the bytes really written.
    EXPECT_EQ(frame_header_size(c.payload), c.header.size()) << c.payload;
  }
  std::string pong;
  append_frame(pong, Opcode::pong, "hi");
  // 0x8A is the final bit with opcode 10, and 0x02 is the length with the mask bit clear.
  EXPECT_EQ(pong, "\x8A\x02hi");
}

// A close frame carries at most 125 bytes of payload: a long reason is cut before a whole character.
TEST(WebSocketFrames, CloseFrameReasonIsCutToWholeCharacters) {
  // The code takes 2 of the 125 bytes and leaves 123 for the reason, whose accented letters take
  // two bytes each. After 121 letters one accented character just fits; after 122 it would end at
  // 124, so 122 bytes are sent.
  for (size_t ascii : {0u, 1u, 2u, 121u, 122u, 123u, 124u}) {
    std::string reason = std::string(ascii, 'a') + "ãéíõú";
    std::string out;
    append_close_frame(out, kCloseGoingAway, reason);
    // Guards the reads of the two header bytes and the two code bytes below.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(uint8_t(out[0]), 0x88);
    size_t len = uint8_t(out[1]);
    ASSERT_LE(len, 125u) << ascii;
    ASSERT_EQ(out.size(), 2 + len);
    EXPECT_EQ((uint8_t(out[2]) << 8) | uint8_t(out[3]), kCloseGoingAway);
    std::string sent = out.substr(4);
    EXPECT_TRUE(is_valid_utf8(sent)) << ascii;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // sent text is a prefix of the reason.
    EXPECT_EQ(reason.rfind(sent, 0), 0u) << ascii;
    // The 1 allows for the single byte left unused when a two-byte character does not fit. It also
    // catches a writer that cuts too much or drops the reason.
    EXPECT_GE(sent.size() + 1, std::min<size_t>(reason.size(), 123)) << ascii;  // at most one character less
  }
}
