// The sealed container and the vault's secret map on any bytes: the JSON form is read, opened under a
// fixed key (the key derivation is left out: its parameters are checked before it runs) and the
// secret map read from the same bytes, and read back equal from the form the vault writes. Never a
// crash, an exception, a leak or undefined behaviour.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/sealed.hpp"
#include "vault/vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sk::json::ParseOptions strict;
  strict.refuse_duplicates = true;
  if (auto doc = sk::json::parse_document(text, strict)) {
    if (auto sealed = sk::json::read_sealed(*doc)) {
      std::array<uint8_t, 32> key_bytes{};
      key_bytes[0] = 7;
      sk::VaultKey key(key_bytes);
      (void)sk::unseal_payload(key, *sealed);
      auto again = sk::json::read_sealed(sk::sealed_to_json(*sealed));
      if (!again || !(*again == *sealed)) std::abort();
    }
  }
  if (auto map = sk::parse_secret_map(text)) {
    auto again = sk::parse_secret_map(sk::serialize_secret_map(*map));
    if (!again || !(*again == *map)) std::abort();
  }
  return 0;
}
