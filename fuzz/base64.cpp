// Strict base64 on any text: never a crash or undefined behaviour; what decodes encodes back to the
// same text, and any bytes survive encode then decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = sk::base64_decode(text)) {
    if (sk::base64_encode(std::span<const uint8_t>(*bytes)) != text) std::abort();
  }
  std::span<const uint8_t> raw(data, size);
  auto padded = sk::base64_decode(sk::base64_encode(raw));
  if (!padded || !std::equal(padded->begin(), padded->end(), raw.begin(), raw.end())) std::abort();
  (void)sk::base64_decode(sk::base64_encode(raw, false));
  return 0;
}
