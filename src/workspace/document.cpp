#include "workspace/document.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/text.hpp"

namespace sk {

namespace {
// The file's metadata, following links; none when it cannot be queried.
std::optional<struct stat> file_metadata(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The object's own members in ascending byte order of their keys.
void sort_members(Json& object) {
  auto& members = static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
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

// sort_keys_in_place for the levels up to `max_depth` (the outermost counts as one), in the same walk
// that tells whether arrays and objects nest deeper than that: what the file's reader would refuse
// once the value is written out. Goes no deeper than that, and answers true then.
bool sort_keys_nests_deeper(Json& v, size_t max_depth) {
  if (!v.is_structured()) return false;
  if (max_depth == 0) return true;
  for (auto& e : v)  // an object's values, an array's elements
    if (sort_keys_nests_deeper(e, max_depth - 1)) return true;
  if (v.is_object()) sort_members(v);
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
  if (!v.is_structured()) return;
  for (auto& e : v) sort_keys_in_place(e);  // an object's values, an array's elements
  if (v.is_object()) sort_members(v);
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
  if (!file_metadata(path)) return default_workspace();
  auto text = read_file(path, limits::kWorkspaceFileBytes);
  if (!text) return fail(AppError::io(text.error()));
  json::ParseOptions opts;
  auto doc = json::parse_document(*text, opts);
  // The reader refuses ill-formed UTF-8 wherever it meets it, so text that parses is valid UTF-8; which
  // of the two faults a refused text has is told here, invalid UTF-8 first.
  if (!doc && !is_valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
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
  bool too_deep = sort_keys_nests_deeper(doc, limits::kJsonDepth);
  auto path = data_dir / kWorkspaceFile;
  // The previous file's size is the best guess of the new one's: the interface saves after each change.
  auto previous = file_metadata(path);
  size_t expected_size = previous ? size_t(std::min<uint64_t>(previous->st_size, limits::kWorkspaceFileBytes)) : 0;
  auto bytes = json::dump_pretty(doc, expected_size);
  if (bytes.size() > limits::kWorkspaceFileBytes)
    return fail_msg(fmt::format("workspace não salvo: {} bytes, acima do limite de {} bytes", bytes.size(),
                                limits::kWorkspaceFileBytes));
  if (too_deep)
    return fail_msg(fmt::format("workspace não salvo: mais de {} níveis de listas e objetos", limits::kJsonDepth));
  // The backup is the previous file itself (a second name for it), never written through a link
  // planted at its name; a failure leaves whatever it left and the save goes on.
  if (previous) (void)backup_file(path, data_dir / kWorkspaceBackupFile, limits::kWorkspaceFileBytes);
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
