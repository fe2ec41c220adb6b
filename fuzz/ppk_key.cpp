// The PuTTY private key decoder on any text, without and with a passphrase: never a crash, a leak or
// undefined behaviour. The first input byte chooses whether a passphrase is given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ssh/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::optional<sk::SecretString> passphrase;
  if (data[0] & 1) passphrase = sk::SecretString("fuzz passphrase");
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)sk::ppk_to_openssh(text, passphrase);
  return 0;
}
