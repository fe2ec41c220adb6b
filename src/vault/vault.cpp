#include "vault/vault.hpp"

#include <openssl/crypto.h>

#include "lib/files.hpp"
#include "lib/limits.hpp"

namespace sk {

namespace json {
std::string invalid_type_hiding_text(const Json& v, std::string_view expected) {
  if (v.is_string()) return "invalid type: string, expected " + std::string(expected);
  return invalid_type(v, expected);
}
}  // namespace json

Status check_master_password_length(std::string_view password) {
  size_t chars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < 8) return fail_msg("a senha mestre deve ter pelo menos 8 caracteres");
  return {};
}

namespace {
constexpr std::string_view kVaultFormat = "velmora-vault";

struct VaultFile {
  std::string format;
  uint32_t version = 0;
  Sealed sealed;
};

json::JResult<VaultFile> read_vault_file(std::string_view text) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  auto doc = json::parse_document(text, opts);
  if (!doc) return json::jfail(doc.error());
  VaultFile f;
  json::Record r("struct VaultFile");
  r.required("format", f.format, json::read_string)
      .required("version", f.version, json::read_u32)
      .required("sealed", f.sealed, json::read_sealed)
      .allow_array(false);
  if (auto e = r.read(*doc)) return json::jfail(*e);
  return f;
}
}  // namespace

Task<Status> vault_open(Vault& vault, SecretString password) {
  auto text = read_file(vault.path, limits::kVaultFileBytes);
  if (!text) co_return fail(AppError::io(text.error()));
  auto file = read_vault_file(*text);
  if (!file) co_return fail(AppError::json(file.error()));
  if (file->format != kVaultFormat || file->version > 1) co_return fail_msg("arquivo de cofre em formato desconhecido");
  auto key = co_await derive_vault_key(file->sealed.kdf, std::move(password));
  if (!key) co_return fail(std::move(key).error());
  auto payload = unseal_payload(*key, file->sealed);
  if (!payload) co_return fail(std::move(payload).error());
  auto secrets = parse_secret_map(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  OPENSSL_cleanse(payload->data(), payload->size());
  if (!secrets) co_return fail(AppError::json(secrets.error()));
  vault.unlocked.emplace(std::move(file->sealed.kdf), std::move(*secrets), *key);
  co_return Status{};
}

Status vault_save(const Vault& vault) {
  if (!vault.unlocked) return fail(AppError::vault_locked());
  std::string plain = serialize_secret_map(vault.unlocked->secrets);
  auto sealed = seal_payload(vault.unlocked->key, vault.unlocked->kdf, plain);
  wipe(plain);
  if (!sealed) return fail(std::move(sealed).error());
  Json doc = Json::object();
  doc["format"] = kVaultFormat;
  doc["version"] = 1;
  doc["sealed"] = sealed_to_json(*sealed);
  auto written = write_file_atomic_private(vault.path, json::dump_pretty(doc));
  if (!written) return fail(AppError::io(written.error()));
  return {};
}

Json secret_map_to_json(const SecretMap& m) {
  Json j = Json::object();
  for (const auto& [id, s] : m) j[id] = secret_to_json(s);
  return j;
}

namespace {
void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}
}  // namespace

std::string serialize_secret_map(const SecretMap& m) {
  // Written straight into one buffer sized up front, so no copy of a secret is left behind by growth.
  size_t need = 2;
  for (const auto& [id, s] : m)
    need += 8 * (id.size() + (s.password ? s.password->size() : 0) + (s.passphrase ? s.passphrase->size() : 0)) + 40;
  std::string out;
  out.reserve(need);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, s] : m) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, id);
    out += ":{";
    if (s.password) {
      out += "\"password\":";
      append_json_string(out, s.password->view());
    }
    if (s.passphrase) {
      if (s.password) out.push_back(',');
      out += "\"passphrase\":";
      append_json_string(out, s.passphrase->view());
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

json::JResult<SecretMap> read_secret_map(const Json& v) {
  if (!v.is_object()) return json::jfail(json::invalid_type(v, "a map"));
  SecretMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A text where a secret record belongs may be a secret itself: its words are not repeated.
    auto s = it.value().is_string() ? json::JResult<Secret>(json::jfail(json::invalid_type_hiding_text(it.value(), "struct Secret")))
                                    : json::read_secret(it.value());
    if (!s) return json::jfail(s.error());  // what was read so far wipes itself
    out[it.key()] = std::move(*s);
  }
  return out;
}

json::JResult<SecretMap> parse_secret_map(std::string_view bytes) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  opts.duplicates_from_depth = 2;
  auto doc = json::parse_document(bytes, opts);
  if (!doc) {
    // The reader quotes the text it stopped at, which may be part of a secret: drop that quote.
    std::string why = doc.error();
    auto at = why.find("; last read: '");
    if (at != std::string::npos) {
      auto end = why.find("'; ", at + 14);
      why.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return json::jfail(why);
  }
  auto map = read_secret_map(*doc);
  wipe(*doc);
  return map;
}

}  // namespace sk
