#include "workspace/document.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/text.hpp"

namespace sk {

namespace {
// Whether the file's metadata can be queried, following links.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

Json default_workspace() {
  Json doc = Json::object();
  doc["projects"] = Json::array();
  doc["settings"] = Json::object();
  doc["version"] = 1;
  return doc;
}

Json sort_keys(Json v) {
  if (v.is_array()) {
    for (auto& e : v) e = sort_keys(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  // std::string compares as unsigned bytes, which is the byte order of UTF-8.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, val] : members) out[k] = sort_keys(std::move(val));
  return out;
}

Status validate_workspace(const Json& doc) {
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_array())
    return fail_msg("workspace inválido: campo 'projects' ausente");
  if (doc.contains("version")) {
    const Json& v = doc["version"];
    uint64_t version = 0;
    bool non_negative = false;
    if (v.is_number_unsigned()) {
      version = v.get<uint64_t>();
      non_negative = true;
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      version = uint64_t(v.get<int64_t>());
      non_negative = true;
    }
    if (non_negative && version > 1)
      return fail_msg(fmt::format("workspace versão {} foi criado por uma versão mais nova do Skarvel", version));
  }
  return {};
}

Result<Json> load_workspace_file(const std::filesystem::path& data_dir) {
  auto path = data_dir / kWorkspaceFile;
  if (!metadata_readable(path)) return default_workspace();
  auto text = read_file(path, limits::kWorkspaceFileBytes);
  if (!text) return fail(AppError::io(text.error()));
  if (!is_valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
  json::ParseOptions opts;
  auto doc = json::parse_document(*text, opts);
  if (!doc) return fail(AppError::json(doc.error()));
  SK_TRY_VOID(validate_workspace(*doc));
  return sort_keys(std::move(*doc));
}

std::string serialize_workspace(const Json& doc) { return json::dump_pretty(sort_keys(doc)); }

Status save_workspace_file(const std::filesystem::path& data_dir, const Json& doc) {
  SK_TRY_VOID(validate_workspace(doc));
  auto bytes = serialize_workspace(doc);
  // A saved workspace always opens again: what load_workspace_file would refuse is not written.
  if (bytes.size() > limits::kWorkspaceFileBytes)
    return fail_msg(fmt::format("workspace não salvo: {} bytes, acima do limite de {} bytes", bytes.size(),
                                limits::kWorkspaceFileBytes));
  if (auto reread = json::parse_document(bytes); !reread)
    return fail_msg(reread.error() == "recursion limit exceeded"
                        ? fmt::format("workspace não salvo: mais de {} níveis de listas e objetos", limits::kJsonDepth)
                        : "workspace não salvo: ele não poderia ser aberto de novo (" + reread.error() + ")");
  auto path = data_dir / kWorkspaceFile;
  // The backup is written like the document itself: never through a link planted at its name.
  if (metadata_readable(path)) {
    if (auto previous = read_file(path, limits::kWorkspaceFileBytes))
      (void)write_file_atomic(data_dir / kWorkspaceBackupFile, *previous);
  }
  auto w = write_file_atomic(path, bytes);
  if (!w) return fail(AppError::io(w.error()));
  return {};
}

namespace {
void collect_ids(const Json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) collect_ids(e, out);
    return;
  }
  if (!v.is_object()) return;
  auto kind = v.find("kind");
  auto id = v.find("id");
  if (kind != v.end() && kind->is_string() && kind->get_ref<const std::string&>() == "connection" && id != v.end() &&
      id->is_string())
    out.push_back(id->get<std::string>());
  // Members in ascending key order, whatever order this value holds them in.
  std::vector<std::pair<std::string_view, const Json*>> sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace_back(it.key(), &it.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, val] : sorted) collect_ids(*val, out);
}
}  // namespace

std::vector<std::string> collect_connection_ids(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) collect_ids(v, out);
  return out;
}

}  // namespace sk
