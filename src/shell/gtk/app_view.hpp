// The web view of the window "main", which shows the interface. Its storage lives under the user's
// data and cache folders. It never leaves the app's origin: a link the user opens in a new window
// goes to the system through the shell when it is an http, https, mailto or tel address. It answers
// no script confirmation or prompt, keeps its zoom at 1 and reloads when its web process ends.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "config/app_config.hpp"
#include "port/shell.hpp"

namespace sk {

// The test switch that lets WebKit's WebDriver drive the view. Without it the program takes no
// automation and starts no inspector server, whatever its environment says.
inline constexpr const char* kAutomationSwitch = "--automation";
bool automation_requested(const std::vector<std::string>& args);
// Drops the environment that would make WebKit listen for an inspector, unless `automation`.
void keep_inspector_closed(bool automation);

// A new view (floating) with the app's scheme and the page scripts of `content`; `opener` opens the
// addresses that leave the app. With `automation` it is the view a WebDriver session drives.
WebKitWebView* app_view_new(const AppConfig& config, WebKitUserContentManager* content, Shell& opener,
                            bool automation);

}  // namespace sk
