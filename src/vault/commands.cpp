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

Task<CmdResult> vault_status_cmd(std::shared_ptr<Invocation> inv) {
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  Json out = Json::object();
  out["exists"] = something_exists_at(vault->path);
  out["unlocked"] = vault->is_unlocked();
  co_return out;
}

Task<CmdResult> vault_create_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(password, inv->arg("password", json::read_secret_string));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  if (something_exists_at(vault->path)) co_return cmd_fail(AppError::msg("o cofre já existe"));
  if (auto ok = check_master_password_length(password.view()); !ok) co_return cmd_fail(ok.error());
  KdfParams kdf = default_kdf_params();
  auto key = co_await derive_vault_key(kdf, std::move(password));
  if (!key) co_return cmd_fail(key.error());
  vault->unlocked.emplace(std::move(kdf), SecretMap{}, *key);
  auto saved = co_await vault_save(*vault);
  co_return to_cmd(std::move(saved));
}

Task<CmdResult> vault_unlock_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(password, inv->arg("password", json::read_secret_string));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  auto opened = co_await vault_open(*vault, std::move(password));
  co_return to_cmd(std::move(opened));
}

Task<CmdResult> vault_lock_cmd(std::shared_ptr<Invocation> inv) {
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  vault->lock();
  co_return Json(nullptr);
}

Task<CmdResult> vault_change_password_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(old_password, inv->arg("oldPassword", json::read_secret_string));
  SK_CO_ARG(new_password, inv->arg("newPassword", json::read_secret_string));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  if (auto ok = check_master_password_length(new_password.view()); !ok) co_return cmd_fail(ok.error());
  // The old password is checked against the file, never against the state in memory, and the
  // secrets sealed under the new one are those of the file.
  Vault from_file;
  from_file.path = vault->path;
  auto opened = co_await vault_open(from_file, std::move(old_password));
  if (!opened) co_return cmd_fail(opened.error());
  KdfParams kdf = default_kdf_params();
  auto key = co_await derive_vault_key(kdf, std::move(new_password));
  if (!key) co_return cmd_fail(key.error());
  // Kept so that a failed save leaves the vault exactly as it was before the call: the user was
  // told the change failed, so no later save may seal the file under the new password.
  std::optional<UnlockedVault> before = std::move(vault->unlocked);
  vault->unlocked.emplace(std::move(kdf), std::move(from_file.unlocked->secrets), *key);
  auto saved = co_await vault_save(*vault);
  if (!saved) {
    vault->unlocked = std::move(before);
    co_return cmd_fail(saved.error());
  }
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
// queued in the lock's order, then the lock goes, so that a status, a lock or a look-up that comes
// meanwhile does not wait for the disk. The answer comes once the file is written.
Task<CmdResult> answer_when_written(AsyncMutex<Vault>::Guard vault) {
  auto queued = vault_save_queued(*vault);
  vault.release();
  if (!queued) co_return cmd_fail(queued.error());
  auto written = co_await queued->written();
  co_return to_cmd(std::move(written));
}

Task<CmdResult> secret_status_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(ids, inv->arg("ids", [](const Json& v) { return json::read_vec(v, json::read_string); }));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  Json out = Json::object();
  for (const auto& id : ids) {
    auto found = vault_lookup_secret(*vault, id);
    if (!found) co_return cmd_fail(found.error());
    Json entry = Json::object();
    entry["hasPassword"] = *found && (*found)->password.has_value();
    entry["hasPassphrase"] = *found && (*found)->passphrase.has_value();
    out[id] = std::move(entry);
  }
  co_return out;
}

Task<CmdResult> secret_patch_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("id", json::read_string));
  SK_CO_ARG(patch, inv->arg("patch", read_secret_patch));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  if (!vault->unlocked) co_return cmd_fail(AppError::vault_locked());
  auto& secrets = vault->unlocked->secrets;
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
  co_return co_await answer_when_written(std::move(vault));
}

Task<CmdResult> secret_delete_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(ids, inv->arg("ids", [](const Json& v) { return json::read_vec(v, json::read_string); }));
  auto state = app_state_ptr();
  auto vault = co_await state->vault.lock();
  if (!vault->unlocked) co_return cmd_fail(AppError::vault_locked());
  auto& secrets = vault->unlocked->secrets;
  size_t before = secrets.size();
  for (const auto& id : ids) {
    auto it = secrets.find(id);
    if (it == secrets.end()) continue;
    secrets.erase(it);
  }
  if (secrets.size() == before) co_return Json(nullptr);
  co_return co_await answer_when_written(std::move(vault));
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
