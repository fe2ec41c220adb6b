/*
 * Picks a connection's secret: the stored one is copied out under the vault's turn and state lock,
 * and the passed one is laid over it after both are released.
 */
#include "vault/secrets.hpp"


namespace sk {

Secret merge_secret(Secret stored, const std::optional<Secret>& passed) {
  if (!passed) return stored;
  // Presence decides, not length: a passed password "" replaces a stored "a", and the stored
  // passphrase stays.
  if (passed->password) stored.password = passed->password;
  if (passed->passphrase) stored.passphrase = passed->passphrase;
  return stored;
}

Result<std::optional<Secret>> vault_lookup_secret(const VaultState& state, const std::string& connection_id) {
  if (!state.unlocked) return fail(AppError::vault_locked());
  auto it = state.unlocked->secrets.find(connection_id);
  if (it == state.unlocked->secrets.end()) return std::optional<Secret>{};
  return std::optional<Secret>(it->second);
}

Task<Secret> resolve_connection_secret(Vault& vault, std::string connection_id, std::optional<Secret> passed) {
  Secret stored;
  {
    auto turn = co_await vault.take_turn();
    vault.with_state([&](VaultState& s) {
      auto found = vault_lookup_secret(s, connection_id);
      // A locked vault fails the first test and a missing entry the second; either way `stored`
      // stays empty.
      if (found && *found) stored = std::move(**found);
    });
  }
  co_return merge_secret(std::move(stored), passed);
}

}  // namespace sk
