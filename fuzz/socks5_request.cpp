// The SOCKS5 handshake parser on any bytes, fed exactly the pieces it asks for: never a crash or
// undefined behaviour, and it ends with a target, an error or a request for more bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tunnel/socks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  sk::Socks5Parser parser;
  while (parser.wanted() > 0 && rest.size() >= parser.wanted()) {
    size_t n = parser.wanted();
    auto step = parser.feed(rest.first(n));
    rest = rest.subspan(n);
    if (step.error || step.target) {
      if (parser.wanted() != 0) std::abort();
      break;
    }
  }
  return 0;
}
