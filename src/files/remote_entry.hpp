// The items of a remote folder as the file pane shows them, for SFTP and FTP alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace sk {

struct RemoteEntry {
  std::string name;
  std::string path;
  std::string kind;  // "file", "dir", "symlink" or "other"
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified;         // Unix seconds
  std::optional<std::string> permissions;  // ten characters, "drwxr-xr-x"
};

struct RemoteListing {
  std::string path;
  std::vector<RemoteEntry> entries;
};

// {name, path, kind, isDir, size, modified, permissions} in that order.
Json remote_entry_json(const RemoteEntry& e);
// {path, entries} as compact JSON text, written entry by entry: a listing of a million entries is never
// a tree of values. The same bytes as the tree's compact text.
std::vector<uint8_t> remote_listing_text(const RemoteListing& l);

// Removes the entries named "." or "..", keeping the order of the rest.
void drop_dot_entries(std::vector<RemoteEntry>& entries);
// Folders first, then by the fully lower-cased name compared as UTF-8 bytes; stable.
void sort_entries(std::vector<RemoteEntry>& entries);

}  // namespace sk
