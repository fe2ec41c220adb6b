/*
 * Builds and parses the connection frames exchanged before a session starts, and encodes and
 * decodes BER values. Frame parsers check the size before indexing and return nothing or false on
 * a mismatch. BER output is composed from the inside out, because ber_tlv needs the finished
 * content to write its length. BerReader walks the other way, handing out views into the caller's
 * buffer, which must outlive them.
 */
#include "rdp/wire.hpp"

#include <cstring>

namespace sk {

Bytes build_x224_connection_request(uint32_t requested_protocols, const std::string& cookie) {
  Bytes b{3, 0, 0, 0, 0, 0xE0, 0, 0, 0, 0, 0};
  if (!cookie.empty()) {
    std::string line = "Cookie: mstshash=" + cookie + "\r\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.push_back(0x01);  // TYPE_RDP_NEG_REQ
  b.push_back(0x00);
  append_u16le(b, 8);
  append_u32le(b, requested_protocols);
  // Lengths are patched last because the cookie changes the size. Without one the frame is 19
  // bytes, so b[3] is 19 and b[4] is 14.
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[4] = uint8_t(b.size() - 5);  // X.224 length indicator
  return b;
}

bool is_x224_connection_request(std::span<const uint8_t> f) {
  return f.size() >= 7 && f[0] == 3 && (f[5] & 0xF0) == 0xE0;
}

std::optional<X224Confirm> parse_x224_confirm(std::span<const uint8_t> f) {
  if (f.size() < 11 || f[0] != 3 || (f[5] & 0xF0) != 0xD0) return std::nullopt;
  X224Confirm c;
  if (f.size() >= 19) {
    // The negotiation block is the last 8 bytes, so it is located from the end: offset 11 in a
    // 19-byte frame. If its type or length does not match, the confirm is still returned, with
    // has_negotiation false.
    size_t o = f.size() - 8;
    uint8_t type = f[o];
    if ((type == 0x02 || type == 0x03) && get_u16le(f, o + 2) == 8) {
      c.has_negotiation = true;
      c.flags = f[o + 1];
      if (type == 0x02) c.selected_protocol = get_u32le(f, o + 4);
      else {
        c.failure = true;
        c.failure_code = get_u32le(f, o + 4);
      }
    }
  }
  return c;
}

Bytes build_x224_confirm(uint8_t flags, uint32_t selected_protocol) {
  Bytes b{3, 0, 0, 19, 14, 0xD0, 0, 0, 0x12, 0x34, 0, 0x02, flags, 8, 0};
  append_u32le(b, selected_protocol);
  return b;
}

std::optional<uint8_t> mcs_pdu_choice(std::span<const uint8_t> f) {
  if (f.size() < 8 || f[0] != 3 || f[4] != 0x02 || f[5] != 0xF0 || f[6] != 0x80) return std::nullopt;
  // The choice sits in the top six bits: 0x2E gives 11, kMcsAttachUserConfirm.
  return uint8_t(f[7] >> 2);
}

// --- BER ---------------------------------------------------------------------------------

void ber_put_length(Bytes& out, size_t len) {
  // Shortest form that fits: 100 is 64, 200 is 81 C8, 300 is 82 01 2C (hex).
  if (len < 0x80) out.push_back(uint8_t(len));
  else if (len <= 0xFF) out.insert(out.end(), {0x81, uint8_t(len)});
  else if (len <= 0xFFFF) out.insert(out.end(), {0x82, uint8_t(len >> 8), uint8_t(len)});
  else out.insert(out.end(), {0x83, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
}

Bytes ber_tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes b;
  b.reserve(content.size() + 6);
  b.push_back(tag);
  ber_put_length(b, content.size());
  append(b, content);
  return b;
}

Bytes ber_integer(uint32_t v) {
  Bytes c;
  bool started = false;
  for (int i = 3; i >= 0; --i) {
    uint8_t byte = uint8_t(v >> (8 * i));
    // Leading zero bytes are skipped, but the last byte is kept so that 0 still has content.
    if (!started && byte == 0 && i > 0) continue;
    // BER integers are signed, so a set top bit needs a zero in front: 128 becomes 00 80.
    if (!started && (byte & 0x80)) c.push_back(0);
    started = true;
    c.push_back(byte);
  }
  return ber_tlv(0x02, c);
}
Bytes ber_octet_string(std::span<const uint8_t> content) { return ber_tlv(0x04, content); }
Bytes ber_context(uint8_t n, std::span<const uint8_t> content) { return ber_tlv(uint8_t(0xA0 | n), content); }
Bytes ber_sequence(std::span<const uint8_t> content) { return ber_tlv(0x30, content); }

std::span<const uint8_t> BerReader::read(uint8_t tag) {
  if (!ok_ || pos_ + 2 > b_.size() || b_[pos_] != tag) {
    ok_ = false;
    return {};
  }
  size_t p = pos_ + 1;
  size_t len = b_[p++];
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // Rejects the indefinite form (n is 0) and lengths wider than four bytes.
    if (n == 0 || n > 4 || p + n > b_.size()) {
      ok_ = false;
      return {};
    }
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b_[p++];
  }
  if (p + len > b_.size()) {
    ok_ = false;
    return {};
  }
  pos_ = p + len;
  return b_.subspan(p, len);
}

std::optional<uint32_t> BerReader::read_integer() {
  auto c = read(0x02);
  // Five bytes leave room for a sign zero before a full 32-bit value; 01 00 00 00 00 is refused by
  // the range check below.
  if (!ok_ || c.empty() || c.size() > 5) {
    ok_ = false;
    return std::nullopt;
  }
  uint64_t v = 0;
  for (uint8_t x : c) v = (v << 8) | x;
  if (v > 0xFFFFFFFFull) {
    ok_ = false;
    return std::nullopt;
  }
  return uint32_t(v);
}

}  // namespace sk
