#include "files/remote_entry.hpp"

#include <algorithm>

#include "lib/text.hpp"

namespace sk {

Json remote_entry_json(const RemoteEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = e.kind;
  j["isDir"] = e.is_dir;
  j["size"] = e.size;
  j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
  return j;
}

std::vector<uint8_t> remote_listing_text(const RemoteListing& l) {
  // About what an entry of a usual folder takes, so that the text is rarely moved as it grows.
  constexpr size_t kEntryText = 160;
  json::CompactWriter w(64 + l.path.size() * (l.entries.size() + 1) + l.entries.size() * kEntryText);
  w.raw(R"({"path":)");
  w.value(l.path);
  w.raw(R"(,"entries":[)");
  for (size_t i = 0; i < l.entries.size(); ++i) {
    if (i) w.raw(",");
    w.value(remote_entry_json(l.entries[i]));
  }
  w.raw("]}");
  return w.take();
}

void drop_dot_entries(std::vector<RemoteEntry>& entries) {
  std::erase_if(entries, [](const RemoteEntry& e) { return e.name == "." || e.name == ".."; });
}

void sort_entries(std::vector<RemoteEntry>& entries) {
  // The lower-cased names side by side in one buffer (each key its place there): the keys of a big
  // folder are one allocation, given back whole when the sort is done.
  std::string lowered;
  std::vector<std::pair<size_t, size_t>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    std::string key = full_lower(e.name);
    keys.emplace_back(lowered.size(), key.size());
    lowered += key;
  }
  auto key = [&](size_t i) { return std::string_view(lowered).substr(keys[i].first, keys[i].second); };
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return key(a) < key(b);  // compares bytes as unsigned char
  });
  std::string().swap(lowered);
  std::vector<std::pair<size_t, size_t>>().swap(keys);
  // Each entry moves to its place along the cycles of the order, in place: a big folder is not held
  // twice. order[k] names the entry that belongs at k; a place filled gets order[k] = k.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    RemoteEntry held = std::move(entries[start]);
    size_t at = start;
    while (order[at] != start) {
      size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = at;
      at = from;
    }
    entries[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace sk
