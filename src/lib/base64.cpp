#include "lib/base64.hpp"

#include "lib/secret_string.hpp"

namespace sk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12-bit group, so that three bytes take two look-ups.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs{} {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

void base64_append(std::string& out, std::span<const uint8_t> in, bool pad) {
  size_t full = in.size() / 3;
  size_t rest = in.size() - full * 3;
  size_t at = out.size();
  out.resize(at + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + at;
  const uint8_t* p = in.data();
  for (size_t k = 0; k < full; ++k, p += 3, o += 4) {
    uint32_t n = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    const char* hi = kPairs.pairs[n >> 12];
    const char* lo = kPairs.pairs[n & 0xFFF];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
  }
  if (rest == 0) return;
  uint32_t n = uint32_t(p[0]) << 16;
  if (rest == 2) n |= uint32_t(p[1]) << 8;
  o[0] = kAlphabet[(n >> 18) & 63];
  o[1] = kAlphabet[(n >> 12) & 63];
  if (rest == 2) o[2] = kAlphabet[(n >> 6) & 63];
  else if (pad) o[2] = '=';
  if (pad) o[3] = '=';
}

std::string base64_encode(std::span<const uint8_t> in, bool pad) {
  std::string out;
  base64_append(out, in, pad);
  return out;
}

static int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes into `out` (sized for it already); false at the first fault.
static bool decode_into(std::string_view s, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        if (!last || k < 2) return false;
        v[k] = 0;
        ++pads;
      } else {
        if (pads) return false;  // data after padding
        v[k] = value_of(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pads < 2) out.push_back(uint8_t(n >> 8));
    if (pads < 1) out.push_back(uint8_t(n));
    // Canonical: the unused bits of the last symbol are zero.
    if (pads == 1 && (v[2] & 0x3)) return false;
    if (pads == 2 && (v[1] & 0xF)) return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  // What was decoded before a fault is wiped: the text may be a key's.
  if (!decode_into(s, out)) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace sk
