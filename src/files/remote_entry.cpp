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

Json remote_listing_json(const RemoteListing& l) {
  Json entries = Json::array();
  for (const auto& e : l.entries) entries.push_back(remote_entry_json(e));
  Json j = Json::object();
  j["path"] = l.path;
  j["entries"] = std::move(entries);
  return j;
}

void drop_dot_entries(std::vector<RemoteEntry>& entries) {
  std::erase_if(entries, [](const RemoteEntry& e) { return e.name == "." || e.name == ".."; });
}

void sort_entries(std::vector<RemoteEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(full_lower(entries[i].name), i);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;  // std::string compares bytes as unsigned char
  });
  std::vector<RemoteEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace sk
