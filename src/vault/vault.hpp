// The vault behind the vault lock: the path of vault.json and, while unlocked, the key and secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "vault/sealed.hpp"
#include "vault/secret.hpp"

namespace sk {

using SecretMap = std::unordered_map<std::string, Secret>;

struct UnlockedVault {
  KdfParams kdf;      // every save seals under these (same salt and costs from save to save)
  SecretMap secrets;  // connection id -> secret
  VaultKey key;       // derived from the master password and kdf; the password is not kept

  UnlockedVault() = default;
  UnlockedVault(KdfParams k, SecretMap s, VaultKey key) : kdf(std::move(k)), secrets(std::move(s)), key(key) {}
  // The secrets and the key wipe themselves: when replaced, moved from and destroyed.
  UnlockedVault(UnlockedVault&&) = default;
  UnlockedVault& operator=(UnlockedVault&& o) noexcept = default;
  UnlockedVault(const UnlockedVault&) = delete;
  UnlockedVault& operator=(const UnlockedVault&) = delete;
};

// The vault's file in the data directory.
inline constexpr const char* kVaultFileName = "vault.json";

struct Vault {
  std::filesystem::path path;             // data directory / "vault.json"
  std::optional<UnlockedVault> unlocked;  // absent: locked

  bool is_unlocked() const { return unlocked.has_value(); }
  // Discards the unlocked state, wiping its key and secrets.
  void lock() { unlocked.reset(); }
};

// The operations below expect the caller to hold the vault lock.

// At least 8 characters (Unicode scalar values): "a senha mestre deve ter pelo menos 8 caracteres".
Status check_master_password_length(std::string_view password);

// vault.json is read and written on a thread of its own, one operation at a time in the order they
// were asked: since they are asked under the vault lock, the file goes through the states of the vault
// in the lock's order, and a slow disk holds no other file work, nor any step that runs on a strand.

// Opens vault.json with the password (read after every write asked before; the key derivation runs on
// the key-derivation pool); only when every step succeeds does its content replace the unlocked state.
Task<Status> vault_open(Vault& vault, SecretString password);

// A write of vault.json already queued on the vault's file thread.
class VaultWrite {
 public:
  // Its result, once written (the vault lock need not be held any more: the order was fixed when the
  // write was queued).
  Task<Status> written();

 private:
  friend Result<VaultWrite> vault_save_queued(const Vault& vault);
  struct Outcome;
  std::shared_ptr<Outcome> outcome_;
};
// Seals the unlocked state under its own key and parameters and queues the write of vault.json (0600).
// Never changes the state. VaultLocked when locked; a sealing failure is answered at once.
Result<VaultWrite> vault_save_queued(const Vault& vault);
// vault_save_queued, then its result: for callers that keep the vault lock until the file is written.
Task<Status> vault_save(const Vault& vault);

// Compact JSON of the map ({"id":{"password":..,"passphrase":..}}; absent fields left out).
std::string serialize_secret_map(const SecretMap& m);
// The whole byte string as a map (nothing but white space after it; a field repeated in one secret
// is refused, a repeated connection id keeps the last value). The compact form is read straight into
// the secrets, leaving no copy of them behind; any other JSON goes through the document reader.
json::JResult<SecretMap> parse_secret_map(std::string_view bytes);
// A map held inside another document (already parsed).
json::JResult<SecretMap> read_secret_map(const Json& v);
Json secret_map_to_json(const SecretMap& m);

namespace json {
// "invalid type: ..., expected ..." that names a string value's kind but never its text, for values
// that may hold a secret.
std::string invalid_type_hiding_text(const Json& v, std::string_view expected);
}  // namespace json

}  // namespace sk
