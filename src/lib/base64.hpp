// Standard-alphabet base64. Decoding is strict: canonical padding, no white space, zero pad bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sk {

// The length of the text of n bytes, padded.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

// Appends the text of the bytes to `out`, written in place (for a message built in one buffer).
void base64_append(std::string& out, std::span<const uint8_t> bytes, bool pad = true);

std::string base64_encode(std::span<const uint8_t> bytes, bool pad = true);
inline std::string base64_encode(std::string_view s, bool pad = true) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), pad);
}
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace sk
