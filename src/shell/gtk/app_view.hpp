// The web view of the window "main", which shows the interface. Its storage lives under the user's
// data and cache folders. It never leaves the app's origin: a link the user opens in a new window
// goes to the system through the shell when it is an http, https, mailto or tel address. It answers
// no script confirmation or prompt, keeps its zoom at 1 and reloads when its web process ends.
#pragma once

#include <webkit2/webkit2.h>

#include "config/app_config.hpp"
#include "port/shell.hpp"

namespace sk {

// A new view (floating) with the app's scheme and the page scripts of `content`; `opener` opens the
// addresses that leave the app.
WebKitWebView* app_view_new(const AppConfig& config, WebKitUserContentManager* content, Shell& opener);

}  // namespace sk
