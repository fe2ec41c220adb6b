#include "hostkey/known_hosts.hpp"

#include <sys/stat.h>

#include "lib/files.hpp"
#include "lib/json.hpp"

namespace sk {

Result<KnownHosts> load_known_hosts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return KnownHosts{};
  auto text = read_file(path);
  if (!text) return fail(AppError::io(text.error()));
  auto doc = json::parse_document(*text);
  if (!doc) return fail(AppError::json(doc.error()));
  if (!doc->is_object()) return fail(AppError::json(json::invalid_type(*doc, "a map")));
  KnownHosts out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    KnownHost h;
    json::Record r("struct KnownHost");
    r.required("algorithm", h.algorithm, json::read_string)
        .required("fingerprint", h.fingerprint, json::read_string)
        .required("addedAt", h.added_at, json::read_i64);
    if (auto e = r.read(it.value())) return fail(AppError::json(*e));
    out[it.key()] = h;
  }
  return out;
}

}  // namespace sk
