// Embedded web pages: the operations behind the web-view commands and the "web://state" event.
// The core keeps no record of the views: the shell's registry holds them under their labels.
#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "port/shell.hpp"

namespace sk {

inline constexpr const char* kWebStateEvent = "web://state";
// The folder of the certificate-ignoring profile, inside the application data folder.
inline constexpr const char* kInsecureProfileFolder = "webview-insecure";

// The payload of "web://state": the four keys always present, in this order; absent values null.
struct WebState {
  std::string id;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<bool> loading;
};
Json web_state_json(const WebState& s);
// Emits the event to every listener; a failure is the caller's to ignore.
void emit_web_state(Shell& shell, const WebState& s);

// The handlers a view is created with: its loads and title changes become state events under `id`;
// a new window it asks for shows in the same view (label `label`) when it is an http or https
// address, and is dropped otherwise.
WebViewHandlers web_view_handlers(Shell& shell, const std::string& id, const std::string& label);

// The view registered under the id's label, or "página não está aberta".
Result<std::string> find_open_webview(Shell& shell, const std::string& id);

struct WebOpenArgs {
  std::string id;
  std::string url;
  ViewBounds bounds;
  bool ignore_cert_errors = false;
};

// Checks the address, closes a view of the same label, creates the new one and waits for it.
Task<Status> web_open(Shell& shell, WebOpenArgs args);
Status web_bounds(Shell& shell, const std::string& id, ViewBounds bounds, bool visible);
Status web_navigate(Shell& shell, const std::string& id, const std::string& url);
// "back", "forward" (scripts handed to the page) or "reload"; anything else "ação inválida".
Status web_history(Shell& shell, const std::string& id, const std::string& action);
// Never fails: a view that is not there is nothing to close; one being made is closed once made.
void web_close(Shell& shell, const std::string& id);

}  // namespace sk
