/*
 * Exports project trees to a file and imports them back. With a password, an export copies the
 * matching secrets out of the vault, serializes the payload and seals it under a derived key;
 * without one, the payload is written in clear. An import undoes this, gives the objects fresh ids
 * in two passes that share one renewal map, and stores the secrets under the new ids. The vault
 * turn covers only the access to its state: it ends before key derivation and before waits for the
 * disk.
 */
#include "workspace/projects.hpp"

#include <algorithm>
#include <chrono>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/random.hpp"
#include "lib/runtime.hpp"
#include "lib/user_file_work.hpp"
#include "state/app_state.hpp"
#include "vault/sealed.hpp"
#include "vault/secrets.hpp"
#include "workspace/document.hpp"
#include "workspace/export_file.hpp"

namespace sk {

namespace {

// Null and the empty text both mean "no password".
std::optional<SecretString> password_rule(std::optional<SecretString> p) {
  if (p && p->empty()) return std::nullopt;
  return p;
}

// The members of an object in ascending key order (the order the core holds them in).
std::vector<std::pair<std::string, Json*>> sorted_members(Json& v) {
  // The pointers lead into `v` itself, so they hold only while no member is added or removed. The
  // two walks below keep to that: they replace values and leave the set of members alone.
  std::vector<std::pair<std::string, Json*>> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Shared by the peek and the import, so both refuse an oversized, malformed, foreign or too new
// file before looking at its content.
Result<ExportFile> read_checked_file(const std::string& path) {
  auto bytes = read_file(path, limits::kExportFileBytes);
  if (!bytes) return fail(AppError::io(bytes.error()));
  SK_TRY(file, export_file_deserialize(*bytes));
  SK_TRY_VOID(check_export_file(file));
  return file;
}

}  // namespace

void walk_project_ids(Json& v, RenewalMap& renewals) {
  if (v.is_array()) {
    for (auto& e : v) walk_project_ids(e, renewals);
    return;
  }
  if (!v.is_object()) return;
  auto id = v.find("id");
  if (id != v.end() && id->is_string()) {
    std::string fresh = uuid_v4();
    // Two objects with the id "a" each get their own new id, but the map keeps the one met last,
    // so references to "a" and its secret follow that object. Visiting members in sorted order
    // makes "last" the same on each run.
    renewals[id->get<std::string>()] = fresh;
    *id = fresh;
  }
  for (auto& [key, member] : sorted_members(v))
    if (key != "id") walk_project_ids(*member, renewals);
}

void walk_reference_ids(Json& v, const RenewalMap& renewals) {
  if (v.is_array()) {
    for (auto& e : v) walk_reference_ids(e, renewals);
    return;
  }
  if (!v.is_object()) return;
  for (const char* key : {"sshConnectionId", "tunnelId"}) {
    auto ref = v.find(key);
    if (ref == v.end() || !ref->is_string()) continue;
    auto found = renewals.find(ref->get<std::string>());
    // A reference to an id that was not renewed keeps its old value.
    if (found != renewals.end()) *ref = found->second;
  }
  for (auto& [key, member] : sorted_members(v)) walk_reference_ids(*member, renewals);
}

Task<Status> export_projects(std::string path, std::vector<Json> projects, std::optional<SecretString> password) {
  password = password_rule(std::move(password));
  ExportPayload payload;
  payload.projects = std::move(projects);
  if (password) {
    auto state = app_state_ptr();
    auto turn = co_await state->vault.take_turn();
    auto copied = state->vault.with_state([&](const VaultState& s) -> Status {
      // Only an export with a password needs the vault open; a clear one does not touch it.
      if (!s.unlocked) return fail(AppError::vault_locked());
      for (const auto& id : collect_connection_ids(payload.projects)) {
        auto stored = vault_lookup_secret(s, id);
        if (!stored) return fail(stored.error());
        // A connection with nothing stored gets no entry and does not fail the export.
        if (*stored) payload.secrets[id] = std::move(**stored);
      }
      return {};
    });
    // Given back before the key derivation below, so other users of the vault do not wait for it.
    turn.release();
    if (!copied) co_return fail(copied.error());
  }

  ExportFile file;
  file.format = std::string(kExportFormat);
  file.version = kExportVersion;
  file.app_version = SKARVEL_VERSION;
  file.created_at = unix_now();
  file.encrypted = password.has_value();
  if (!password) {
    // The secrets map is still empty here, since only the password branch above fills it, so a
    // clear file has no "secrets" member.
    file.payload = std::move(payload);
  } else {
    // This text holds the secrets in readable form, so it is wiped both when the derivation fails
    // and right after sealing, before the sealing result is looked at.
    std::string plain = serialize_export_payload(payload);
    payload.secrets.clear();  // the secrets wipe themselves
    KdfParams kdf = default_kdf_params();
    auto key = co_await derive_vault_key(kdf, std::move(*password));
    if (!key) {
      wipe(plain);
      co_return fail(key.error());
    }
    // The import derives its key from the parameters in the sealed container, so sealing must get
    // the same `kdf` the key was derived with.
    auto sealed = seal_payload(*key, kdf, plain);
    wipe(plain);
    if (!sealed) co_return fail(sealed.error());
    file.sealed = std::move(*sealed);
  }
  std::string text = serialize_export_file(file);
  auto write = [&path, &text] { return write_file_atomic(path, text); };
  auto w = co_await run_user_file_work(path, write);
  if (!w) co_return fail(AppError::io(w.error()));
  co_return Status{};
}

Task<Result<Json>> import_peek(std::string path) {
  auto file = co_await run_user_file_work(path, [&] { return read_checked_file(path); });
  if (!file) co_return fail(file.error());
  Json out = Json::object();
  out["encrypted"] = file->encrypted;
  // Null means the file has no clear payload to count; 0 would mean an export without projects.
  out["projectCount"] = file->payload ? Json(file->payload->projects.size()) : Json(nullptr);
  out["appVersion"] = file->app_version;
  co_return out;
}

Task<Result<Json>> import_file(std::string path, std::optional<SecretString> password) {
  password = password_rule(std::move(password));
  auto file = co_await run_user_file_work(path, [&] { return read_checked_file(path); });
  if (!file) co_return fail(file.error());

  ExportPayload payload;
  if (!file->encrypted) {
    if (!file->payload) co_return fail_msg("arquivo sem conteúdo");
    payload = std::move(*file->payload);
  } else {
    // The `encrypted` flag decides which form is read. A clear payload next to the sealed one is
    // not used, and its secrets are dropped at once.
    if (file->payload) file->payload->secrets.clear();
    if (!file->sealed) co_return fail_msg("arquivo criptografado sem conteúdo");
    if (!password) co_return fail_msg("este arquivo exige senha");
    KdfParams kdf = file->sealed->kdf;
    auto key = co_await derive_vault_key(kdf, std::move(*password));
    if (!key) co_return fail(key.error());
    auto plain = unseal_payload(*key, *file->sealed);
    if (!plain) co_return fail(plain.error());
    auto opened = export_payload_deserialize(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // Wiped before the parse result is checked, so both outcomes go through it.
    wipe(*plain);
    if (!opened) co_return fail(opened.error());
    payload = std::move(*opened);
  }

  RenewalMap renewals;
  // All projects get their ids before the first reference is rewritten, because a reference may
  // come before its target or point into another project.
  for (auto& project : payload.projects) walk_project_ids(project, renewals);
  for (auto& project : payload.projects) walk_reference_ids(project, renewals);

  SecretMap rekeyed;
  // Moves each secret to its connection's new id and drops those whose id is in none of the
  // projects. With secrets for "a" and "z" and only "a" renewed to "n", `rekeyed` holds just "n"
  // and the count is 1.
  for (auto& [old_id, secret] : payload.secrets) {
    auto found = renewals.find(old_id);
    if (found != renewals.end()) rekeyed[found->second] = std::move(secret);
  }
  payload.secrets.clear();
  // Taken now because `rekeyed` is emptied after the vault step.
  size_t imported = rekeyed.size();

  // An import that brings no secrets skips the vault and so works while it is locked.
  if (!rekeyed.empty()) {
    // Queued in the vault lock's order, then the turn ends: the write of the file is waited for
    // without holding the vault.
    auto state = app_state_ptr();
    Vault& vault = state->vault;
    auto turn = co_await vault.take_turn();
    auto queued = vault.with_state([&](VaultState& s) -> Result<VaultWrite> {
      if (!s.unlocked) return fail(AppError::vault_locked());
      for (auto& [id, secret] : rekeyed)
        if (secret.password || secret.passphrase) s.unlocked->secrets[id] = std::move(secret);
      return vault_save_queued(vault.path, s);
    });
    turn.release();
    rekeyed.clear();
    if (!queued) co_return fail(queued.error());
    auto saved = co_await queued->written();
    // A failed write fails the whole import, so the caller does not receive projects whose secrets
    // were not saved.
    if (!saved) co_return fail(saved.error());
  }

  Json projects = Json::array();
  for (auto& project : payload.projects) projects.push_back(std::move(project));
  Json out = Json::object();
  out["projects"] = std::move(projects);
  out["secretsImported"] = imported;
  co_return out;
}

}  // namespace sk
