/*
 * Renders raw address bytes, in network order, as text; the IPv6 form reuses the IPv4 one for
 * mapped addresses.
 */
#include "tunnel/address_text.hpp"

#include <fmt/format.h>

namespace sk {

std::string ipv4_to_string(const std::array<uint8_t, 4>& b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string ipv6_to_string(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);

  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_to_string({b[12], b[13], b[14], b[15]});

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of equal runs stays: 2001:db8:0:0:1:0:0:1 keeps best = 2 and
    // gives 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // The "::" already separates the group after it, so no third colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace sk
