// The shell's part of the page bridge: a script that tells the page's bridge (ui/bridge, loaded by
// the page as /bridge.js) how to reach this shell, written before the page's own scripts run.
// The bridge takes it from window.__SKARVEL_TRANSPORT__ and removes it from there.
#pragma once

#include <string>
#include <string_view>

namespace sk {

// Desktop window: messages go to the script message handler "skarvel", each carrying `key`
// (only the top frame of the app page gets this script); the shell answers by calling
// window.__SKARVEL_RECV__(message).
std::string bridge_config_script_webkit(std::string_view key);

// Development host: a WebSocket to /bridge on the page's own host, with the token of the page's
// address (?token=...); binary frames carry channel bytes (4-byte little-endian channel id first).
std::string bridge_config_script_devhost();

// The name of the script message handler and of the page's receive function.
inline constexpr std::string_view kBridgeHandlerName = "skarvel";
inline constexpr std::string_view kBridgeReceiveFunction = "__SKARVEL_RECV__";

}  // namespace sk
