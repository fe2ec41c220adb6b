// The project export file: a clear form (readable JSON) and a sealed form (the payload encrypted
// under a password, carrying the connections' secrets too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "vault/sealed.hpp"
#include "vault/vault.hpp"

namespace sk {

inline constexpr std::string_view kExportFormat = "velmora-export";
inline constexpr uint32_t kExportVersion = 1;

// The content: project trees (every object's members in ascending key order) and secrets by
// connection id.
struct ExportPayload {
  std::vector<Json> projects;
  SecretMap secrets;
};

struct ExportFile {
  std::string format;
  uint32_t version = 0;
  std::string app_version;
  uint64_t created_at = 0;
  bool encrypted = false;
  std::optional<ExportPayload> payload;  // the clear form's content
  std::optional<Sealed> sealed;          // the sealed form's container
};

// Two-space indented text, members in the file's order, no final line break.
std::string serialize_export_file(const ExportFile& f);
// Compact text of the payload ("secrets" only when not empty): what gets sealed.
std::string serialize_export_payload(const ExportPayload& p);

// Readers (object or array form; unknown members skipped; a repeated member refused; at most 127
// levels of nesting). Failures are AppError::json with the reader's description.
Result<ExportFile> export_file_deserialize(std::string_view bytes);
Result<ExportPayload> export_payload_deserialize(std::string_view bytes);

// Whether this version can import the file: the format tag and a version of 0 or 1.
Status check_export_file(const ExportFile& f);

}  // namespace sk
