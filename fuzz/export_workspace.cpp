// The export file readers and the workspace document checks on any bytes: never a crash, an
// exception, a leak or undefined behaviour; what is read is written back into text that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/document.hpp"
#include "workspace/export_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = sk::export_file_deserialize(text)) {
    (void)sk::check_export_file(*file);
    if (!sk::export_file_deserialize(sk::serialize_export_file(*file))) std::abort();
  }
  if (auto payload = sk::export_payload_deserialize(text)) {
    (void)sk::collect_connection_ids(payload->projects);
    if (!sk::export_payload_deserialize(sk::serialize_export_payload(*payload))) std::abort();
  }
  // The workspace document as load_workspace_file reads it.
  if (auto doc = sk::json::parse_document(text)) {
    if (sk::validate_workspace(*doc)) {
      auto bytes = sk::serialize_workspace(*doc);
      if (!sk::json::parse_document(bytes)) std::abort();
      (void)sk::collect_connection_ids({*doc});
    }
  }
  return 0;
}
