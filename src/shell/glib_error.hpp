// GLib errors as the shells report them.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace sk {

// The message of `error`, which it frees; `fallback` when there is no error.
std::string take_error_text(GError* error, std::string_view fallback);

}  // namespace sk
