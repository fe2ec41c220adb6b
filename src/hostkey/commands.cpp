// The trust-store commands: the user's answer to a prompt, the list of trusted identities, and
// forgetting one. All run on the interface thread.
#include "hostkey/commands.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

CmdResult hostkey_respond_cmd(Invocation& inv) {
  SK_ARG(request_id, inv.arg("requestId", json::read_string));
  SK_ARG(accept, inv.arg("accept", json::read_bool));
  app_state().trust_store.respond(request_id, accept);
  return Json(nullptr);
}

CmdResult known_hosts_list_cmd(Invocation&) { return app_state().trust_store.list(); }

CmdResult known_hosts_remove_cmd(Invocation& inv) {
  SK_ARG(key, inv.arg("key", json::read_string));
  return to_cmd(app_state().trust_store.remove(key));
}

}  // namespace

void register_hostkey_commands(Dispatcher& d) {
  d.add_now("hostkey_respond", hostkey_respond_cmd);
  d.add_now("known_hosts_list", known_hosts_list_cmd);
  d.add_now("known_hosts_remove", known_hosts_remove_cmd);
}

}  // namespace sk
