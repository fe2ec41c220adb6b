/*
 * Copies a GLib error's message before freeing it, since the text belongs to the error.
 */
#include "shell/glib_error.hpp"

namespace sk {

std::string take_error_text(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

}  // namespace sk
