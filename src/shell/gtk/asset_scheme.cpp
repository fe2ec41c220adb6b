/*
 * Answers WebKit's requests for the app's scheme from the embedded assets. serve_asset takes the
 * path out of an address that is_app_uri accepts and finishes the request with the asset's bytes
 * or a not-found error.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <optional>
#include <string_view>

#include "config/app_config.hpp"

namespace sk {

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> body;
  std::string path;
  if (is_app_uri(uri)) {
    path = std::string(uri).substr(std::string_view(kAppOrigin).size());
    // The query is cut before unescaping, so an escaped %3F stays part of the path.
    auto q = path.find_first_of("?#");
    if (q != std::string::npos) path.resize(q);
    // A malformed escape gives null here, which leaves body empty and ends as not found.
    if (char* plain = g_uri_unescape_string(path.c_str(), nullptr)) {
      path = plain;
      g_free(plain);
      body = load_asset(path);
    }
  }
  if (!body) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The asset is already loaded; this only gives asset_content_type a name with an extension.
  if (path == "/") path = "/index.html";
  gsize size = body->size();
  GBytes* bytes = g_bytes_new(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset_content_type(path)).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

void register_asset_scheme(WebKitWebContext* context, const std::string& scheme) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace sk
