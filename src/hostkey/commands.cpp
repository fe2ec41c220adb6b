// The trust-store commands: the user's answer to a prompt (on the interface thread: one map
// operation), and the list of trusted identities and forgetting one (tasks: they wait for the store,
// which is held while its file is rewritten, and a removal rewrites it).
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

Task<CmdResult> known_hosts_list_cmd(std::shared_ptr<Invocation>) {
  auto state = app_state_ptr();
  co_return co_await run_quick_file_work([&] { return state->trust_store.list(); });
}

Task<CmdResult> known_hosts_remove_cmd(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(key, inv->arg("key", json::read_string));
  auto state = app_state_ptr();
  co_return to_cmd(co_await run_quick_file_work([&] { return state->trust_store.remove(key); }));
}

}  // namespace

void register_hostkey_commands(Dispatcher& d) {
  d.add_now("hostkey_respond", hostkey_respond_cmd);
  d.add_task("known_hosts_list", known_hosts_list_cmd, waits_on(CallWait::Quick));
  // A removal rewrites the user's file: one that came is carried out before the program ends, and
  // the removals land in the order the page sent them.
  auto trust_file = [](const Json&) { return app_state().trust_store.known_hosts_path.string(); };
  d.add_task("known_hosts_remove", known_hosts_remove_cmd, saves_file(CallWait::Quick, trust_file));
}

}  // namespace sk
