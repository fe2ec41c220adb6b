// wsl.exe's output decoder and the table reader on any bytes: never a crash or undefined behaviour,
// and the decoded text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <unicode/utf8.h>

#include "pty/wsl_list.hpp"

namespace {
bool valid_utf8(const std::string& s) {
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (!valid_utf8(sk::decode_wsl_output(bytes))) std::abort();
  for (const auto& d : sk::parse_wsl_list_output(bytes)) (void)sk::wsl_distro_json(d);
  return 0;
}
