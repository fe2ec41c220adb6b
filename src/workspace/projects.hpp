// Export of projects to a file and import from one, with fresh ids for everything imported and the
// secrets of a sealed file moved into the vault under the new connection ids.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "lib/secret_string.hpp"

namespace sk {

using RenewalMap = std::unordered_map<std::string, std::string>;

// Writes the projects to `path`: clear without a password (null or empty), sealed with one.
Task<Status> export_projects(std::string path, std::vector<Json> projects, std::optional<SecretString> password);
// {"encrypted", "projectCount", "appVersion"} of a file, without opening it.
Task<Result<Json>> import_peek(std::string path);
// {"projects": the renewed projects, "secretsImported": n}.
Task<Result<Json>> import_file(std::string path, std::optional<SecretString> password);

// Gives every object with a text "id" a new id, recording old -> new (the last occurrence wins).
void walk_project_ids(Json& v, RenewalMap& renewals);
// Rewrites the references to renewed objects: "sshConnectionId" (a tunnel's connection) and
// "tunnelId" (a web connection's tunnel).
void walk_reference_ids(Json& v, const RenewalMap& renewals);

}  // namespace sk
