/*
 * Builds the script text that sets one JSON object on the page's window: its "kind" names the
 * transport, and the webkit form adds the handler name, the receive function and the key.
 */
#include "shell/bridge_script.hpp"

#include "lib/json.hpp"

namespace sk {

namespace {

std::string config_script(const Json& config) {
  return "window.__SKARVEL_TRANSPORT__ = " + json::dump_compact(config) + ";\n";
}

}  // namespace

std::string bridge_config_script_webkit(std::string_view key) {
  Json c = Json::object();
  c["kind"] = "webkit";
  c["handler"] = std::string(kBridgeHandlerName);
  c["receive"] = std::string(kBridgeReceiveFunction);
  c["key"] = std::string(key);
  return config_script(c);
}

std::string bridge_config_script_devhost() {
  Json c = Json::object();
  c["kind"] = "websocket";
  return config_script(c);
}

}  // namespace sk
