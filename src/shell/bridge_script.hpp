// The page side of the bridge: one script, injected into the app page before its own scripts, that
// defines window.__SKARVEL_BRIDGE__ (invoke, op, channel, listen) over the protocol of bridge.hpp.
#pragma once

#include <string>
#include <string_view>

namespace sk {

// Desktop window: messages go to the script message handler "skarvel", each carrying `key`
// (only the top frame of the app page gets this script); the shell answers by calling
// window.__SKARVEL_RECV__(message).
std::string bridge_script_webkit(std::string_view key);

// Development host: a WebSocket to /bridge on the page's own host, with the token of the page's
// address (?token=...); binary frames carry channel bytes (4-byte little-endian channel id first).
std::string bridge_script_devhost();

// The name of the script message handler and of the page's receive function.
inline constexpr std::string_view kBridgeHandlerName = "skarvel";

}  // namespace sk
