/*
 * Answers the shell's start-up questions from data compiled into the program. Asset requests go
 * through load_asset, which finds the embedded Brotli stream and unpacks a fresh copy on each
 * call, with no cache.
 */
#include "config/app_config.hpp"

#include <brotli/decode.h>

namespace sk {

// Constant-initialised, so WindowConfig's default can read it even during static initialisation;
// the macro must be a string literal without the "#".
const char* const kInterfaceBackground = "#" SKARVEL_UI_BACKGROUND_HEX;

AppConfig generate_context() { return AppConfig{}; }

const std::vector<std::string_view>& main_window_operations() {
  static const std::vector<std::string_view> ops = {
      "clipboard.readText", "clipboard.writeText", "dialog.open",         "dialog.save",          "dialog.message",
      "opener.openUrl",     "opener.revealItem",   "window.isFullscreen", "window.setFullscreen",
  };
  return ops;
}

bool url_in_open_scope(std::string_view url) {
  // Scheme names are case-insensitive.
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  for (const auto& s : AppConfig{}.allowed_url_schemes)
    if (starts(s)) return true;
  return false;
}

std::optional<std::string> load_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto q = path.find_first_of("?#");
  if (q != std::string_view::npos) path = path.substr(0, q);
  for (const auto& a : embedded_assets()) {
    if (a.path != path) continue;
    std::string out(a.original_size, '\0');
    size_t out_size = out.size();
    // out_size goes in as the capacity and comes back as the bytes written; an original_size too
    // small makes decoding fail, giving nullopt as for an unknown path.
    if (BrotliDecoderDecompress(a.size, a.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
      return std::nullopt;
    out.resize(out_size);
    return out;
  }
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view path) {
  // Case-sensitive and without query stripping: "/app.js?v=2" falls through to
  // application/octet-stream.
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace sk
