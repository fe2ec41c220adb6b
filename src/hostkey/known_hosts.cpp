#include "hostkey/known_hosts.hpp"

#include <sys/stat.h>

#include "lib/files.hpp"
#include "lib/limits.hpp"

namespace sk {

json::JResult<KnownHosts> parse_known_hosts(std::string_view text) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  opts.duplicates_from_depth = 2;  // a trust key given twice: the later one wins
  auto doc = json::parse_document(text, opts);
  if (!doc) return json::jfail(doc.error());
  if (!doc->is_object()) return json::jfail(json::invalid_type(*doc, "a map"));
  KnownHosts out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    KnownHost h;
    json::Record r("struct KnownHost");
    r.required("algorithm", h.algorithm, json::read_string)
        .required("fingerprint", h.fingerprint, json::read_string)
        .required("addedAt", h.added_at, json::read_u64);
    if (auto e = r.read(it.value())) return json::jfail(*e);
    out[it.key()] = std::move(h);
  }
  return out;
}

Result<KnownHosts> load_known_hosts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return KnownHosts{};
  auto text = read_file(path, limits::kTrustStoreFileBytes);
  if (!text) return fail(AppError::io(text.error()));
  auto hosts = parse_known_hosts(*text);
  if (!hosts) return fail(AppError::json(hosts.error()));
  return std::move(*hosts);
}

Json known_host_to_json(const KnownHost& h) {
  Json j = Json::object();
  j["algorithm"] = h.algorithm;
  j["fingerprint"] = h.fingerprint;
  j["addedAt"] = h.added_at;
  return j;
}

std::string serialize_known_hosts(const KnownHosts& hosts) {
  // The map's keys are unique and in order already: each member is appended as it comes. (A keyed
  // insertion into the ordered object looks its key up among all the members before it, which made a
  // rewrite take time by the square of the entries.)
  Json doc = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(*doc.get_ptr<Json::object_t*>());
  members.reserve(hosts.size());
  for (const auto& [key, h] : hosts) members.emplace_back(key, known_host_to_json(h));
  return json::dump_pretty(doc);
}

}  // namespace sk
