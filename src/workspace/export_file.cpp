/*
 * Converts export files and their payloads between structs and JSON text. Writing builds each
 * object member by member; reading first parses the text under a duplicate-key policy, then a
 * record reader fills the struct, and either failure comes back as AppError::json. The payload has
 * its own pair of functions because the sealed form carries it as separate compact text.
 * Deserializing does not judge the format tag or the version: check_export_file does that on the
 * finished struct.
 */
#include "workspace/export_file.hpp"

#include <fmt/format.h>

#include "workspace/document.hpp"

namespace sk {

namespace {

Json payload_to_json(const ExportPayload& p) {
  Json j = Json::object();
  Json projects = Json::array();
  for (const auto& project : p.projects) projects.push_back(sort_keys(project));
  j["projects"] = std::move(projects);
  // An empty map leaves the member out, and read_payload declares it as defaulted, so a payload
  // without secrets still reads back.
  if (!p.secrets.empty()) j["secrets"] = secret_map_to_json(p.secrets);
  return j;
}

json::JResult<ExportPayload> read_payload(const Json& v) {
  ExportPayload p;
  json::Record r("struct ExportPayload");
  r.required("projects", p.projects, [](const Json& x) { return json::read_vec(x, json::read_any); })
      .defaulted("secrets", p.secrets, read_secret_map);
  if (auto e = r.read(v)) return json::jfail(*e);
  for (auto& project : p.projects) project = sort_keys(std::move(project));
  return p;
}

// Which objects of a document are records (a repeated member is refused there) and which are
// generic values (projects, the secrets map: the later of two equal keys wins).
enum class Role { File, Payload, Secrets, Secret, Sealed, Kdf, Other };

// A record may also be written as an array, so a member matches by key or by position. The
// positions follow the order of the declarations in the readers: "payload" is sixth in
// export_file_deserialize, hence index 5, and "secrets" is second in read_payload, hence 1.
// Reordering those declarations means changing the numbers here.
Role step(Role parent, const json::PathStep& s) {
  auto is = [&](std::string_view key, size_t index) { return s.is_index ? s.index == index : s.key == key; };
  switch (parent) {
    case Role::File:
      if (is("payload", 5)) return Role::Payload;
      if (is("sealed", 6)) return Role::Sealed;
      return Role::Other;
    case Role::Payload: return is("secrets", 1) ? Role::Secrets : Role::Other;
    case Role::Secrets: return s.is_index ? Role::Other : Role::Secret;
    case Role::Sealed: return !s.is_index && s.key == "kdf" ? Role::Kdf : Role::Other;
    default: return Role::Other;
  }
}

json::JResult<Json> parse(std::string_view bytes, Role root) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  opts.may_hold_secrets = true;
  // Follows the path from the root role down. payload, secrets, some id ends at Secret, so a
  // repeated member there is refused; payload, secrets ends at Secrets, where equal ids are let
  // through; anything under projects becomes Other and stops the walk.
  opts.refuse_duplicates_at = [root](const std::vector<json::PathStep>& path) {
    Role r = root;
    for (const auto& s : path) {
      r = step(r, s);
      if (r == Role::Other) return false;
    }
    return r != Role::Secrets;
  };
  return json::parse_document(bytes, opts);
}

}  // namespace

std::string serialize_export_file(const ExportFile& f) {
  Json j = Json::object();
  j["format"] = f.format;
  j["version"] = f.version;
  j["appVersion"] = f.app_version;
  j["createdAt"] = f.created_at;
  j["encrypted"] = f.encrypted;
  if (f.payload) j["payload"] = payload_to_json(*f.payload);
  if (f.sealed) j["sealed"] = sealed_to_json(*f.sealed);
  return json::dump_pretty(j);
}

std::string serialize_export_payload(const ExportPayload& p) { return json::dump_compact(payload_to_json(p)); }

Result<ExportFile> export_file_deserialize(std::string_view bytes) {
  auto doc = parse(bytes, Role::File);
  if (!doc) return fail(AppError::json(doc.error()));
  ExportFile f;
  json::Record r("struct ExportFile");
  r.required("format", f.format, json::read_string)
      .required("version", f.version, json::read_u32)
      .defaulted("appVersion", f.app_version, json::read_string)
      .defaulted("createdAt", f.created_at, json::read_u64)
      .required("encrypted", f.encrypted, json::read_bool)
      .optional("payload", f.payload, read_payload)
      .optional("sealed", f.sealed, json::read_sealed);
  if (auto e = r.read(*doc)) return fail(AppError::json(*e));
  return f;
}

Result<ExportPayload> export_payload_deserialize(std::string_view bytes) {
  auto doc = parse(bytes, Role::Payload);
  if (!doc) return fail(AppError::json(doc.error()));
  auto p = read_payload(*doc);
  if (!p) return fail(AppError::json(p.error()));
  return std::move(*p);
}

Status check_export_file(const ExportFile& f) {
  // The tag is tested first, so a foreign file is reported as such and not as one that needs a
  // newer program.
  if (f.format != kExportFormat) return fail_msg("não é um arquivo de exportação do Skarvel");
  if (f.version > kExportVersion)
    return fail_msg(fmt::format("arquivo na versão {} — atualize o Skarvel para importá-lo", f.version));
  return {};
}

}  // namespace sk
