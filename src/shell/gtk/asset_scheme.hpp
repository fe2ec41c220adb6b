// The app's own origin, skarvel://localhost: a URI scheme whose files are the embedded interface.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace sk {

inline constexpr const char* kAppOrigin = "skarvel://localhost";

// Whether `uri` is an address on the app's origin (the origin followed by a path).
bool is_app_uri(const char* uri);

// Serves the embedded interface on `scheme` in `context`, as a secure scheme that allows CORS.
void register_asset_scheme(WebKitWebContext* context, const std::string& scheme);

}  // namespace sk
