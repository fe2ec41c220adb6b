/*
 * Finds, reads and builds RDP frames on plain byte buffers. The length readers report where a
 * field sits and how wide it is, and the matching writers use that to patch in a new value without
 * moving any byte. rewrite_server_security_data depends on this: it reads the enclosing lengths
 * from the original frame, builds a copy with the block swapped, then patches the same offsets in
 * the copy.
 */
#include "rdp/framing.hpp"

#include <algorithm>
#include <array>

namespace sk::rdp {

// Too few bytes leave the result at NeedMore, so the caller can try again with a longer buffer.
// Example: the fast-path bytes 00 81 2C give 1 * 256 + 44 = 300, and the frame is complete once
// 300 bytes are there, header included.
FrameCut rdp_frame_length(ByteView b) {
  FrameCut cut;
  if (b.empty()) return cut;
  size_t len = 0;
  if (b[0] == 3) {
    if (b.size() < 4) return cut;
    len = get_u16be(b, 2);
  } else {
    if (b.size() < 2) return cut;
    if (b[1] & 0x80) {
      if (b.size() < 3) return cut;
      len = size_t(b[1] & 0x7F) * 256 + b[2];
    } else {
      len = b[1];
    }
  }
  if (len <= 3) {
    cut.state = FrameCut::State::Invalid;
    return cut;
  }
  if (b.size() >= len) {
    cut.state = FrameCut::State::Complete;
    cut.length = len;
  }
  return cut;
}

std::optional<McsSendDataHeader> parse_mcs_send_data_header(ByteView f) {
  if (f.size() < 14) return std::nullopt;
  if (f[4] != 0x02 || f[5] != 0xF0 || f[6] != 0x80) return std::nullopt;
  // The low two bits are not part of the kind: 0x64 is a request (25), 0x68 an indication (26).
  uint8_t kind = f[7] >> 2;
  if (kind != kMcsSendDataRequest && kind != kMcsSendDataIndication) return std::nullopt;
  McsSendDataHeader h;
  h.mcs_kind = kind;
  h.initiator = get_u16be(f, 8);
  h.channel_id = get_u16be(f, 10);
  // Bit 7 of the length byte announces a second one, so the payload starts at 15; a frame that
  // ends after 14 bytes is then refused.
  h.header_length = (f[13] & 0x80) ? 15 : 14;
  if (h.header_length > f.size()) return std::nullopt;
  return h;
}

tl::expected<Bytes, std::string> build_mcs_send_data(uint8_t kind, uint16_t initiator, uint16_t channel_id,
                                                     ByteView payload) {
  size_t p = payload.size();
  size_t header = p <= 127 ? 14 : 15;
  if (p >= 0x8000 || header + p > 0xFFFF) return tl::unexpected(std::string(kFrameTooLargeText));
  Bytes out;
  out.reserve(header + p);
  out.resize(header);
  out[0] = 0x03;
  out[1] = 0x00;
  // A 300-byte payload takes a 15-byte header: the total of 315 goes here as 01 3B, and the
  // payload length goes into bytes 13 and 14 as 81 2C.
  put_u16be(out, 2, uint16_t(header + p));
  out[4] = 0x02;
  out[5] = 0xF0;
  out[6] = 0x80;
  out[7] = uint8_t(kind << 2);
  put_u16be(out, 8, initiator);
  put_u16be(out, 10, channel_id);
  out[12] = 0x70;
  if (p <= 127) {
    out[13] = uint8_t(p);
  } else {
    out[13] = uint8_t((p >> 8) | 0x80);
    out[14] = uint8_t(p & 0xFF);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

tl::expected<Bytes, std::string> build_fast_path_pdu(uint8_t header, ByteView payload) {
  size_t p = payload.size();
  Bytes out;
  // The length counts the header too. A payload of 125 makes 127, the largest one-byte value; 126
  // needs the longer form, for a total of 129 written as 80 81.
  if (p <= 125) {
    out.reserve(p + 2);
    out.push_back(header);
    out.push_back(uint8_t(p + 2));
  } else {
    size_t total = p + 3;
    if (total > 0x7FFF) return tl::unexpected(std::string(kFrameTooLargeText));
    out.reserve(total);
    out.push_back(header);
    out.push_back(uint8_t((total >> 8) | 0x80));
    out.push_back(uint8_t(total & 0xFF));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<LengthField> ber_read_length(ByteView b, size_t at) {
  if (at >= b.size()) return std::nullopt;
  uint8_t first = b[at];
  if (first < 0x80) return LengthField{first, at, 1};
  if (first == 0x81) {
    if (at + 2 > b.size()) return std::nullopt;
    return LengthField{b[at + 1], at, 2};
  }
  if (first == 0x82) {
    if (at + 3 > b.size()) return std::nullopt;
    return LengthField{get_u16be(b, at + 1), at, 3};
  }
  return std::nullopt;
}

std::optional<LengthField> per_read_length(ByteView b, size_t at) {
  if (at >= b.size()) return std::nullopt;
  if (!(b[at] & 0x80)) return LengthField{b[at], at, 1};
  if (at + 2 > b.size()) return std::nullopt;
  return LengthField{size_t(get_u16be(b, at) & 0x7FFF), at, 2};
}

// The form byte 0x81 or 0x82 stays in place even when a shorter form would do: 112 in a field of
// width 3 reads 82 00 70. Keeping the width means the bytes after the field need not move.
bool ber_write_length(std::span<uint8_t> b, const LengthField& f, size_t value) {
  switch (f.width) {
    case 1:
      if (value >= 128) return false;
      b[f.offset] = uint8_t(value);
      return true;
    case 2:
      if (value >= 256) return false;
      b[f.offset + 1] = uint8_t(value);
      return true;
    case 3:
      if (value >= 65536) return false;
      put_u16be(b, f.offset + 1, uint16_t(value));
      return true;
    default:
      return false;
  }
}

bool per_write_length(std::span<uint8_t> b, const LengthField& f, size_t value) {
  if (f.width == 1) {
    if (value >= 128) return false;
    b[f.offset] = uint8_t(value);
    return true;
  }
  if (f.width == 2) {
    if (value >= 0x8000) return false;
    // Adding 0x8000 puts back the marker bit of the two-byte form: 300 is written as 81 2C.
    put_u16be(b, f.offset, uint16_t(0x8000 + value));
    return true;
  }
  return false;
}

tl::expected<Bytes, std::string> rewrite_server_security_data(ByteView frame, size_t o, size_t blen) {
  auto bad = [] { return tl::unexpected(std::string(kUnexpectedConnectResponseText)); };
  const size_t n = frame.size();
  // Comparing blen with n - o, after o is known to be within n, avoids a sum that could wrap. The
  // block must have at least 12 bytes because the replacement may only shrink the frame.
  if (n < 9 || blen < 12 || o > n || blen > n - o) return bad();

  // Connect-Response length after TPKT (4), X.224 (3) and the tag 7F 66 (2).
  auto cr_len = ber_read_length(frame, 9);
  if (!cr_len) return bad();
  size_t pos = cr_len->offset + cr_len->width;

  // result, calledConnectId, domainParameters
  for (uint8_t tag : {uint8_t(0x0A), uint8_t(0x02), uint8_t(0x30)}) {
    if (pos >= n || frame[pos] != tag) return bad();
    auto l = ber_read_length(frame, pos + 1);
    if (!l) return bad();
    pos = l->offset + l->width;
    if (l->value > n - pos) return bad();
    pos += l->value;
  }

  // userData OCTET STRING
  if (pos >= n || frame[pos] != 0x04) return bad();
  auto ud_len = ber_read_length(frame, pos + 1);
  if (!ud_len) return bad();
  size_t ud = ud_len->offset + ud_len->width;
  static constexpr std::array<uint8_t, 7> kObjectKey{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
  if (ud > n || kObjectKey.size() > n - ud) return bad();
  if (!std::equal(kObjectKey.begin(), kObjectKey.end(), frame.begin() + ptrdiff_t(ud))) return bad();
  auto pdu_len = per_read_length(frame, ud + kObjectKey.size());
  if (!pdu_len) return bad();

  // "McDn" and the length of the server data blocks after it
  static constexpr std::array<uint8_t, 4> kMcDn{0x4D, 0x63, 0x44, 0x6E};
  auto from = frame.begin() + ptrdiff_t(ud);
  auto it = std::search(from, frame.end(), kMcDn.begin(), kMcDn.end());
  if (it == frame.end()) return bad();
  size_t mcdn = size_t(it - frame.begin());
  auto sd_len = per_read_length(frame, mcdn + 4);
  if (!sd_len) return bad();
  // The length fields to be patched must lie in front of the block: the bytes before o are copied
  // unchanged, so offsets read from the frame also hold in the copy.
  if (o < sd_len->offset + sd_len->width) return bad();

  // The enclosing lengths fall by this amount: a 236-byte block gives 224, so user data of 336
  // bytes becomes 112.
  const size_t d = blen - 12;
  Bytes out;
  out.reserve(n - d);
  out.insert(out.end(), frame.begin(), frame.begin() + ptrdiff_t(o));
  static constexpr std::array<uint8_t, 12> kNoEncryption{0x02, 0x0C, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), kNoEncryption.begin(), kNoEncryption.end());
  out.insert(out.end(), frame.begin() + ptrdiff_t(o + blen), frame.end());

  if (out.size() > 0xFFFF) return bad();
  put_u16be(out, 2, uint16_t(out.size()));
  if (cr_len->value < d || !ber_write_length(out, *cr_len, cr_len->value - d)) return bad();
  if (ud_len->value < d || !ber_write_length(out, *ud_len, ud_len->value - d)) return bad();
  // Unlike the other three lengths, a value below d is left as it stands here and does not fail
  // the rewrite.
  if (pdu_len->value >= d && !per_write_length(out, *pdu_len, pdu_len->value - d)) return bad();
  if (sd_len->value < d || !per_write_length(out, *sd_len, sd_len->value - d)) return bad();
  return out;
}

}  // namespace sk::rdp
