// Connection secrets: the merge of a passed secret over the stored one, and the vault look-up.
#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/runtime.hpp"
#include "vault/secret.hpp"
#include "vault/vault.hpp"

namespace sk {

// The secret to use for a connection: the stored one (nothing while the vault is locked, which is no
// error) overlaid field by field by the passed one, a present passed field winning (empty text too).
// Takes a turn of the vault lock for the look-up only (so it waits for an unlock under way). Never
// fails. `vault` must outlive the task.
Task<Secret> resolve_connection_secret(Vault& vault, std::string connection_id, std::optional<Secret> passed);

// Pure merge: present fields of `passed` win.
Secret merge_secret(Secret stored, const std::optional<Secret>& passed);

// Under the state lock: a copy of the stored secret, none without an entry, VaultLocked while locked.
Result<std::optional<Secret>> vault_lookup_secret(const VaultState& state, const std::string& connection_id);

}  // namespace sk
