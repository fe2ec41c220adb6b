// The document reader and the member peek on any bytes: never a crash, an exception, a leak or
// undefined behaviour; what one accepts survives a round trip through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sk::json::ParseOptions strict;
  strict.refuse_duplicates = true;
  auto doc = sk::json::parse_document(text, strict);
  auto lenient = sk::json::parse_lenient(text);
  if (doc && !lenient) std::abort();  // the strict reader accepts less
  if (lenient) {
    auto again = sk::json::parse_lenient(sk::json::dump_compact(*lenient));
    if (!again || *again != *lenient) std::abort();
  }
  (void)sk::json::peek_scalar_members(text, {"id", "k"});
  return 0;
}
