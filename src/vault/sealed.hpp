// The password-sealed container: Argon2id derives a 32-byte key from a password and a salt, and
// AES-256-GCM seals a payload under it. Used by vault.json and by password-protected export files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"

namespace sk {

// Parameters of one key derivation; JSON keys "alg", "salt", "mCost", "tCost", "pCost" in this order.
struct KdfParams {
  std::string alg;      // only "argon2id" is accepted when deriving
  std::string salt;     // base64 text, decoded at each derivation
  uint32_t m_cost = 0;  // memory in KiB
  uint32_t t_cost = 0;  // passes
  uint32_t p_cost = 0;  // lanes

  bool operator==(const KdfParams&) const = default;
};

// One sealed payload; JSON keys "kdf", "cipher", "nonce", "ciphertext" in this order.
struct Sealed {
  KdfParams kdf;
  std::string cipher;      // only "aes-256-gcm" is accepted when unsealing
  std::string nonce;       // base64 of 12 bytes
  std::string ciphertext;  // base64 of the encrypted payload followed by the 16-byte tag

  bool operator==(const Sealed&) const = default;
};

// A 32-byte key. Its bytes are wiped when it is destroyed; it is never written anywhere.
class VaultKey {
 public:
  VaultKey() { bytes_.fill(0); }
  explicit VaultKey(std::span<const uint8_t, 32> b);
  VaultKey(const VaultKey& o) : bytes_(o.bytes_) {}
  VaultKey& operator=(const VaultKey& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~VaultKey();
  std::span<const uint8_t, 32> bytes() const { return bytes_; }
  bool operator==(const VaultKey& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, 32> bytes_;
};

// Fresh parameters: argon2id, a new 16-byte salt from the OS source, 64 MiB, 3 passes, 1 lane.
KdfParams default_kdf_params();

// Checks the parameters (in a fixed order, with the user-facing texts) and runs Argon2id. Runs on the
// calling thread; it takes about 0.2 s at the default costs and far longer for costs read from a file,
// so coroutines call the awaitable form below, which runs it on the blocking pool.
Result<VaultKey> derive_vault_key_blocking(const KdfParams& kdf, std::string_view password);
// The same, on the runtime's blocking pool (never on the interface thread or a worker).
Task<Result<VaultKey>> derive_vault_key(KdfParams kdf, SecretString password);

// Seals the payload under the key that was derived from `kdf`; a fresh nonce every call.
Result<Sealed> seal_payload(const VaultKey& key, const KdfParams& kdf, std::span<const uint8_t> payload);
inline Result<Sealed> seal_payload(const VaultKey& key, const KdfParams& kdf, std::string_view payload) {
  return seal_payload(key, kdf, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}
// Opens a container: "cifra não suportada: {}" for another cipher, BadPassword for anything that does
// not authenticate (wrong key, damaged or altered nonce/ciphertext, bad base64). Does not read "kdf".
Result<std::vector<uint8_t>> unseal_payload(const VaultKey& key, const Sealed& sealed);

namespace json {
// Objects only; every key required, other keys ignored (a repeated key is refused by the document
// parser: parse with ParseOptions::refuse_duplicates).
JResult<KdfParams> read_kdf_params(const Json& v);
JResult<Sealed> read_sealed(const Json& v);
}  // namespace json

Json kdf_params_to_json(const KdfParams& k);
Json sealed_to_json(const Sealed& s);

}  // namespace sk
