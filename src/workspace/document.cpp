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

// Whether arrays and objects nest more than `max_depth` levels in the value (the outermost counts as
// one): what the file's reader would refuse once the value is written out. Looks no deeper than that.
bool nests_deeper_than(const Json& v, size_t max_depth) {
  if (!v.is_structured()) return false;
  if (max_depth == 0) return true;
  for (const auto& e : v)  // an object's values, an array's elements
    if (nests_deeper_than(e, max_depth - 1)) return true;
  return false;
}
}  // namespace

Json default_workspace() {
  Json doc = Json::object();
  doc["projects"] = Json::array();
  doc["settings"] = Json::object();
  doc["version"] = 1;
  return doc;
}

void sort_keys_in_place(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) sort_keys_in_place(e);
    return;
  }
  if (!v.is_object()) return;
  auto& members = static_cast<Json::object_t::Container&>(*v.get_ptr<Json::object_t*>());
  for (auto& member : members) sort_keys_in_place(member.second);
  // std::string compares as unsigned bytes, which is the byte order of UTF-8. Keys are unique.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(members.begin(), members.end(), by_key)) return;  // a file read back, as a rule
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  Json::object_t::Container sorted;
  sorted.reserve(members.size());
  // The keys are const in their slots: copied (short as a rule); the values move.
  for (size_t i : order) sorted.emplace_back(members[i].first, std::move(members[i].second));
  members.swap(sorted);
}

Json sort_keys(Json v) {
  sort_keys_in_place(v);
  return v;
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
  sort_keys_in_place(*doc);
  return std::move(*doc);
}

std::string serialize_workspace(Json doc) {
  sort_keys_in_place(doc);
  return json::dump_pretty(doc);
}

Status save_workspace_file(const std::filesystem::path& data_dir, Json doc) {
  SK_TRY_VOID(validate_workspace(doc));
  // A saved workspace always opens again: what load_workspace_file would refuse is not written. The
  // text written parses back whole (invalid UTF-8 is replaced, numbers keep their value, a NUL is
  // escaped), so what remains to check is its size and its depth.
  bool too_deep = nests_deeper_than(doc, limits::kJsonDepth);
  auto bytes = serialize_workspace(std::move(doc));
  if (bytes.size() > limits::kWorkspaceFileBytes)
    return fail_msg(fmt::format("workspace não salvo: {} bytes, acima do limite de {} bytes", bytes.size(),
                                limits::kWorkspaceFileBytes));
  if (too_deep)
    return fail_msg(fmt::format("workspace não salvo: mais de {} níveis de listas e objetos", limits::kJsonDepth));
  auto path = data_dir / kWorkspaceFile;
  // The backup is the previous file itself (a second name for it), never written through a link
  // planted at its name; a failure leaves whatever it left and the save goes on.
  if (metadata_readable(path)) (void)backup_file(path, data_dir / kWorkspaceBackupFile, limits::kWorkspaceFileBytes);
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
