// The vault commands (status, create, unlock, lock, change password) and the commands on stored
// connection secrets (status, patch, delete).
#include <sys/stat.h>

#include <fmt/format.h>

#include "vault/commands.hpp"
#include "state/app_state.hpp"
#include "vault/sealed.hpp"
#include "vault/secrets.hpp"
#include "vault/vault.hpp"

namespace sk {

namespace {

// --- vault ----------------------------------------------------------------------------------------

bool something_exists_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The status and the lock take no turn of the vault lock: they answer from the state at once, also
// while an unlock derives its key or a write waits on the disk.
Task<CmdResult> vault_status_cmd(std::shared_ptr<Invocation> inv) {
  auto state = app_state_ptr();
  Json out = Json::object();
  out["exists"] = something_exists_at(state->vault.path);
  out["unlocked"] = state->vault.is_unlocked();
  co_return out;
}

Task<CmdResult> vault_create_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(password, inv->arg("password", json::read_secret_string));
  auto state = app_state_ptr();
  Vault& vault = state->vault;
  // Held until the file is written: a second create waits for it and finds the file.
  auto turn = co_await vault.take_turn();
  if (something_exists_at(vault.path)) co_return cmd_fail(AppError::msg("o cofre já existe"));
  if (auto ok = check_master_password_length(password.view()); !ok) co_return cmd_fail(ok.error());
  KdfParams kdf = default_kdf_params();
  auto key = co_await derive_vault_key(kdf, std::move(password));
  if (!key) co_return cmd_fail(key.error());
  UnlockedVault created(std::move(kdf), SecretMap{}, *key);
  auto queued = vault_save_queued(vault.path, created);
  // Unlocked and empty, also when the file cannot be written.
  vault.install(turn, std::move(created));
  if (!queued) co_return cmd_fail(queued.error());
  auto written = co_await queued->written();
  co_return to_cmd(std::move(written));
}

Task<CmdResult> vault_unlock_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(password, inv->arg("password", json::read_secret_string));
  auto state = app_state_ptr();
  Vault& vault = state->vault;
  auto turn = co_await vault.take_turn();
  auto opened = co_await vault_open(vault.path, std::move(password));
  if (!opened) co_return cmd_fail(opened.error());
  vault.install(turn, std::move(*opened));
  co_return Json(nullptr);
}

Task<CmdResult> vault_lock_cmd(std::shared_ptr<Invocation> inv) {
  app_state_ptr()->vault.lock();
  co_return Json(nullptr);
}

Task<CmdResult> vault_change_password_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(old_password, inv->arg("oldPassword", json::read_secret_string));
  SK_CO_ARG(new_password, inv->arg("newPassword", json::read_secret_string));
  auto state = app_state_ptr();
  Vault& vault = state->vault;
  // Held until the file is written, so that nothing seals under the new key before the change
  // is known to have landed.
  auto turn = co_await vault.take_turn();
  if (auto ok = check_master_password_length(new_password.view()); !ok) co_return cmd_fail(ok.error());
  // The old password is checked against the file, never against the state in memory, and the
  // secrets sealed under the new one are those of the file.
  auto from_file = co_await vault_open(vault.path, std::move(old_password));
  if (!from_file) co_return cmd_fail(from_file.error());
  KdfParams kdf = default_kdf_params();
  auto key = co_await derive_vault_key(kdf, std::move(new_password));
  if (!key) co_return cmd_fail(key.error());
  UnlockedVault changed(std::move(kdf), std::move(from_file->secrets), *key);
  auto queued = vault_save_queued(vault.path, changed);
  if (!queued) co_return cmd_fail(queued.error());
  // In place while the file is written (a lock meanwhile wipes it at once); a failed write puts back
  // what was there before: the user was told the change failed, so no later save may seal the file
  // under the new password.
  vault.install_change(turn, std::move(changed));
  auto written = co_await queued->written();
  vault.settle_change(turn, written.has_value());
  if (!written) co_return cmd_fail(written.error());
  co_return Json(nullptr);
}

// --- connection secrets -----------------------------------------------------------------------------

enum class PatchOp { Keep, Set, Clear };

struct PatchField {
  PatchOp op = PatchOp::Keep;
  SecretString value;  // for Set
};

struct SecretPatch {
  PatchField password;
  PatchField passphrase;
};

constexpr std::string_view kPatchFieldName = "adjacently tagged enum PatchField";

json::JResult<PatchOp> read_patch_op(const Json& v) {
  return json::read_enum<PatchOp>(v, "PatchField",
                                  {{"keep", PatchOp::Keep}, {"set", PatchOp::Set}, {"clear", PatchOp::Clear}});
}

json::JResult<Unit> read_unit(const Json& v) {
  if (!v.is_null()) return json::jfail(json::invalid_type_hiding_text(v, "unit"));
  return Unit{};
}

json::JResult<PatchField> read_patch_field(const Json& v) {
  PatchField f;
  if (v.is_object()) {
    const Json* op = nullptr;
    const Json* value = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "op") op = &it.value();
      else if (it.key() == "value") value = &it.value();
    }
    if (!op) return json::jfail(json::missing_field("op"));
    auto tag = read_patch_op(*op);
    if (!tag) return json::jfail(tag.error());
    f.op = *tag;
    if (f.op == PatchOp::Set) {
      if (!value) return json::jfail(json::missing_field("value"));
      auto s = json::read_secret_string(*value);
      if (!s) return json::jfail(s.error());
      f.value = std::move(*s);
    } else if (value) {
      auto u = read_unit(*value);
      if (!u) return json::jfail(u.error());
    }
    return f;
  }
  if (v.is_array()) {
    if (v.size() < 2) return json::jfail(fmt::format("invalid length {}, expected {}", v.size(), kPatchFieldName));
    if (v.size() > 2) return json::jfail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    auto tag = read_patch_op(v[0]);
    if (!tag) return json::jfail(tag.error());
    f.op = *tag;
    if (f.op == PatchOp::Set) {
      auto s = json::read_secret_string(v[1]);
      if (!s) return json::jfail(s.error());
      f.value = std::move(*s);
    } else {
      auto u = read_unit(v[1]);
      if (!u) return json::jfail(u.error());
    }
    return f;
  }
  return json::jfail(json::invalid_type_hiding_text(v, kPatchFieldName));
}

json::JResult<SecretPatch> read_secret_patch(const Json& v) {
  if (v.is_string()) return json::jfail(json::invalid_type_hiding_text(v, "struct SecretPatch"));
  SecretPatch p;
  json::Record r("struct SecretPatch");
  r.defaulted("password", p.password, read_patch_field).defaulted("passphrase", p.passphrase, read_patch_field);
  if (auto e = r.read(v)) return json::jfail(*e);
  return p;
}

void apply_patch_field(PatchField& f, std::optional<SecretString>& field) {
  switch (f.op) {
    case PatchOp::Keep: break;
    case PatchOp::Set:
      field = std::move(f.value);
      break;
    case PatchOp::Clear:
      field.reset();
      break;
  }
}

// A change of the secrets is written off the quick strand, and without the vault lock: the write is
// queued in the lock's order, then the turn ends, so that an operation that comes meanwhile does not
// wait for the disk. The answer comes once the file is written.
Task<CmdResult> answer_when_written(Vault::Turn turn, Result<VaultWrite> queued) {
  turn.release();
  if (!queued) co_return cmd_fail(queued.error());
  auto written = co_await queued->written();
  co_return to_cmd(std::move(written));
}

Task<CmdResult> secret_status_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(ids, inv->arg("ids", [](const Json& v) { return json::read_vec(v, json::read_string); }));
  auto state = app_state_ptr();
  // From the state at once, like the vault's status.
  co_return state->vault.with_state([&](const VaultState& s) -> CmdResult {
    Json out = Json::object();
    for (const auto& id : ids) {
      auto found = vault_lookup_secret(s, id);
      if (!found) return cmd_fail(found.error());
      Json entry = Json::object();
      entry["hasPassword"] = *found && (*found)->password.has_value();
      entry["hasPassphrase"] = *found && (*found)->passphrase.has_value();
      out[id] = std::move(entry);
    }
    return out;
  });
}

Task<CmdResult> secret_patch_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(patch, inv->arg("patch", read_secret_patch));
  auto state = app_state_ptr();
  Vault& vault = state->vault;
  auto turn = co_await vault.take_turn();
  auto queued = vault.with_state([&](VaultState& s) -> Result<VaultWrite> {
    if (!s.unlocked) return fail(AppError::vault_locked());
    auto& secrets = s.unlocked->secrets;
    auto it = secrets.find(id);
    Secret current = it == secrets.end() ? Secret{} : it->second;
    apply_patch_field(patch.password, current.password);
    apply_patch_field(patch.passphrase, current.passphrase);
    if (!current.password && !current.passphrase) {
      if (it != secrets.end()) secrets.erase(it);
    } else if (it != secrets.end()) {
      it->second = std::move(current);
    } else {
      secrets.emplace(id, std::move(current));
    }
    // Saved in every case, also when nothing changed; a failed save keeps the change in memory.
    return vault_save_queued(vault.path, s);
  });
  co_return co_await answer_when_written(std::move(turn), std::move(queued));
}

Task<CmdResult> secret_delete_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(ids, inv->arg("ids", [](const Json& v) { return json::read_vec(v, json::read_string); }));
  auto state = app_state_ptr();
  Vault& vault = state->vault;
  auto turn = co_await vault.take_turn();
  auto queued = vault.with_state([&](VaultState& s) -> std::optional<Result<VaultWrite>> {
    if (!s.unlocked) return Result<VaultWrite>(fail(AppError::vault_locked()));
    auto& secrets = s.unlocked->secrets;
    size_t before = secrets.size();
    for (const auto& id : ids) {
      auto it = secrets.find(id);
      if (it == secrets.end()) continue;
      secrets.erase(it);
    }
    if (secrets.size() == before) return std::nullopt;  // nothing removed, nothing written
    return vault_save_queued(vault.path, s);
  });
  if (!queued) co_return Json(nullptr);
  co_return co_await answer_when_written(std::move(turn), std::move(*queued));
}

std::string vault_file(const Json&) { return (app_state().data_dir / kVaultFileName).string(); }

}  // namespace

void register_vault_commands(Dispatcher& d) {
  d.add_task("vault_status", vault_status_cmd, waits_on(CallWait::Quick));
  d.add_task("vault_create", vault_create_cmd, saves_file(CallWait::Local, vault_file));
  d.add_task("vault_unlock", vault_unlock_cmd, waits_on(CallWait::Local));
  d.add_task("vault_lock", vault_lock_cmd, waits_on(CallWait::Quick));
  d.add_task("vault_change_password", vault_change_password_cmd, saves_file(CallWait::Local, vault_file));
  d.add_task("secret_status", secret_status_cmd, waits_on(CallWait::Quick));
  d.add_task("secret_patch", secret_patch_cmd, saves_file(CallWait::Quick, vault_file));
  d.add_task("secret_delete", secret_delete_cmd, saves_file(CallWait::Quick, vault_file));
}

}  // namespace sk
