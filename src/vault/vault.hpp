// The vault: the path of vault.json and, while unlocked, the key and secrets; its file and its locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/error.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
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

// The vault in memory, behind the state lock.
struct VaultState {
  std::optional<UnlockedVault> unlocked;  // absent: locked
  // What a change not yet written replaced, kept to be put back if its write fails (wiped by a lock).
  std::optional<UnlockedVault> replaced;
  uint64_t locks = 0;  // how many times vault_lock has locked it
};

// The vault: the path of its file, the vault lock that takes its operations one at a time, and its
// state in memory behind a lock of its own.
//
// An operation holds the vault lock (its turn) for all of its work with the vault, key derivations
// and file writes included, so that operations never overlap and vault.json goes through them in
// their order. The state lock is held only to look at the state or change it, never across a wait:
// the status calls and vault_lock take nothing else, so they answer while an operation waits on a key
// derivation or on a disk that stands still. A lock that comes meanwhile wipes the key and secrets at
// once; an operation that began before it then keeps the vault locked (the lock came later in the
// order asked).
class Vault {
 public:
  std::filesystem::path path;  // data directory / "vault.json"; set before the state is shared

  // A turn of the vault lock, from when it was asked for until released (or destroyed).
  class Turn {
   public:
    void release() { guard_.release(); }

   private:
    friend class Vault;
    AsyncMutex<Unit>::Guard guard_;
    uint64_t locks_when_asked_ = 0;
  };
  Task<Turn> take_turn();

  // fn(VaultState&) under the state lock; fn cannot co_await.
  template <class F>
  auto with_state(F&& fn) {
    return state_.with(std::forward<F>(fn));
  }
  bool is_unlocked() const;
  // Locks the vault now, whichever operation holds the vault lock: the unlocked state is discarded
  // and its key and secrets wipe themselves. Nothing is written.
  void lock();
  // Puts `unlocked` in place of the state, unless the vault was locked after `turn` was asked for:
  // then `unlocked` is wiped and the vault stays locked.
  void install(const Turn& turn, UnlockedVault unlocked);
  // The same for a change whose write is under way: what it replaces is kept beside it until
  // settle_change tells how the write ended.
  void install_change(const Turn& turn, UnlockedVault unlocked);
  // Written: what the change replaced is dropped. Not written: it is put back, unless the vault was
  // locked since `turn` was asked for.
  void settle_change(const Turn& turn, bool written);

 private:
  bool locked_since(const Turn& turn, const VaultState& s) const { return s.locks != turn.locks_when_asked_; }
  AsyncMutex<Unit> turns_;
  Guarded<VaultState> state_;
};

// At least 8 characters (Unicode scalar values): "a senha mestre deve ter pelo menos 8 caracteres".
Status check_master_password_length(std::string_view password);

// vault.json is read and written on a thread of its own, one operation at a time in the order they
// were asked: since they are asked in turns of the vault lock, the file goes through the states of
// the vault in the lock's order, and a slow disk holds no other file work, nor any step that runs on
// a strand.

// Opens vault.json at `path` with the password (read after every write asked before; the key
// derivation runs on the key-derivation pool) and gives its content; the caller puts it in place.
Task<Result<UnlockedVault>> vault_open(std::filesystem::path path, SecretString password);

// A write of vault.json already queued on the vault's file thread.
class VaultWrite {
 public:
  // Its result, once written (the vault lock need not be held any more: the order was fixed when the
  // write was queued).
  Task<Status> written();

 private:
  friend Result<VaultWrite> vault_save_queued(const std::filesystem::path& path, const UnlockedVault& unlocked);
  struct Outcome;
  std::shared_ptr<Outcome> outcome_;
};
// Seals `unlocked` under its own key and parameters and queues the write of vault.json (0600) at
// `path`. A sealing failure is answered at once.
Result<VaultWrite> vault_save_queued(const std::filesystem::path& path, const UnlockedVault& unlocked);
// The same for the vault's state: VaultLocked when locked.
Result<VaultWrite> vault_save_queued(const std::filesystem::path& path, const VaultState& state);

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
