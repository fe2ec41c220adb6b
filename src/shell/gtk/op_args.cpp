/*
 * Reads named arguments from a page request, treating missing and null alike. The first wrongly
 * typed key stays in bad, so callers can read several arguments and check once.
 */
#include "shell/gtk/op_args.hpp"

#include "shell/bridge.hpp"

namespace sk {

CmdResult shell_error(const std::string& text) { return tl::unexpected(AppError::shell(text).display()); }

CmdResult op_answer(const Status& status) {
  return status ? CmdResult(Json(nullptr)) : CmdResult(tl::unexpected(status.error().display()));
}

const Json* OpArgs::find(const char* key) const {
  // Arguments that are not an object count as having no keys.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> OpArgs::text(const char* key) {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    // If "title" and then "multiple" are wrongly typed, "title" is kept.
    if (bad.empty()) bad = key;
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool OpArgs::flag(const char* key, bool def) {
  const Json* v = find(key);
  if (!v) return def;
  if (!v->is_boolean()) {
    if (bad.empty()) bad = key;
    return def;
  }
  return v->get<bool>();
}

CmdResult OpArgs::bad_args(const char* key) const { return tl::unexpected(shell_op_bad_args_text(op, key)); }

}  // namespace sk
