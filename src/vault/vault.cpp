#include "vault/vault.hpp"

namespace sk {

UnlockedVault::~UnlockedVault() {
  for (auto& [id, s] : secrets) {
    if (s.password) wipe_string(*s.password);
    if (s.passphrase) wipe_string(*s.passphrase);
  }
}

Status check_master_password_length(std::string_view password) {
  size_t chars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < 8) return fail_msg("a senha mestre deve ter pelo menos 8 caracteres");
  return {};
}

Task<Status> vault_open(Vault& vault, std::string password) {
  (void)vault;
  wipe_string(password);
  co_return fail(AppError::msg("not yet"));
}

Status vault_save(const Vault& vault) {
  if (!vault.unlocked) return fail(AppError::vault_locked());
  return fail_msg("not yet");
}

Json secret_map_to_json(const SecretMap& m) {
  Json j = Json::object();
  for (const auto& [id, s] : m) j[id] = secret_to_json(s);
  return j;
}

std::string serialize_secret_map(const SecretMap& m) { return json::dump_compact(secret_map_to_json(m)); }

json::JResult<SecretMap> read_secret_map(const Json& v) {
  if (!v.is_object()) return json::jfail(json::invalid_type(v, "a map"));
  SecretMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = json::read_secret(it.value());
    if (!s) return json::jfail(s.error());
    out[it.key()] = std::move(*s);
  }
  return out;
}

json::JResult<SecretMap> parse_secret_map(std::string_view bytes) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  opts.duplicates_from_depth = 2;
  auto doc = json::parse_document(bytes, opts);
  if (!doc) return json::jfail(doc.error());
  return read_secret_map(*doc);
}

}  // namespace sk
