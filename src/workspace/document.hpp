// The workspace document on disk (workspace.json and its backup), the generic-JSON helpers the
// workspace and project files share, and the walk that lists connection ids.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace sk {

inline constexpr std::string_view kWorkspaceFile = "workspace.json";
inline constexpr std::string_view kWorkspaceBackupFile = "workspace.json.bak";

// The document answered while there is no workspace.json: {"projects":[],"settings":{},"version":1}.
Json default_workspace();

// Every object of the value, at any depth, with its members in ascending byte order of their keys.
void sort_keys_in_place(Json& v);
Json sort_keys(Json v);

// Fails unless "projects" is an array and a non-negative integer "version" is at most 1.
Status validate_workspace(const Json& doc);

// Reads data_dir/workspace.json (the default document when it does not exist), keys sorted.
Result<Json> load_workspace_file(const std::filesystem::path& data_dir);
// Validates, refreshes workspace.json.bak from the current file (failures ignored) and writes the
// document (keys sorted, two-space layout) through the atomic writer.
// The document is taken whole (sorted where it lies, not copied).
Status save_workspace_file(const std::filesystem::path& data_dir, Json doc);
// The file's bytes for a document.
std::string serialize_workspace(Json doc);

// Ids of the objects whose "kind" is "connection" and whose "id" is a text, in the order they are met
// (an object's own id before those inside it, members in ascending key order); duplicates remain.
std::vector<std::string> collect_connection_ids(const std::vector<Json>& values);

}  // namespace sk
