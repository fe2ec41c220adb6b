/*
 * Registers the page's three RDP calls with the dispatcher. Opening runs as a coroutine because it
 * awaits rdp_open, while input and close are handled at once and answer null. The traits given to
 * open and close tell the dispatcher how to find the session id in the arguments and what part the
 * call plays for that session.
 */
#include "rdp/commands.hpp"
#include "rdp/input_forwarding.hpp"
#include "rdp/open.hpp"
#include "rdp/session_params.hpp"
#include "state/app_state.hpp"

namespace sk {

static Task<CmdResult> rdp_open_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(args, inv->arg("args", json::read_rdp_open_args));
  SK_CO_ARG(on_event, inv->channel_arg("onEvent"));
  auto r = co_await rdp_open(std::move(args), on_event, inv->opening<Opening>());
  co_return to_cmd(std::move(r));
}

// An opening is registered as its call comes, so that a close finds it while it waits for its turn.
static CommandTraits rdp_open_traits() {
  CommandTraits t;
  t.session = SessionNaming{"rdp", SessionNaming::Role::Opens, nested_session_id_arg, kCancelledText};
  // Looks the id up in the session map at the time of each call, so the answer follows sessions as
  // they come and go.
  t.session->runs = [](const std::string& id) { return app_state_ptr()->rdp_sessions.find(id) != nullptr; };
  t.on_receive = opening_receipt(rdp_openings(), nested_session_id_arg);
  return t;
}

static CommandTraits rdp_close_traits() {
  CommandTraits t;
  t.session = SessionNaming{"rdp", SessionNaming::Role::Closes, session_id_arg, {}, session_id_args};
  return t;
}

void register_rdp_commands(Dispatcher& d) {
  d.add_task("rdp_open", rdp_open_command, rdp_open_traits());
  d.add_now("rdp_input", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    SK_ARG(events, inv.arg("events", [](const Json& v) { return json::read_vec(v, json::read_any); }));
    rdp_send_inputs(id, events);
    return Json(nullptr);
  });
  d.add_now("rdp_close", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    rdp_close_session(id);
    return Json(nullptr);
  }, rdp_close_traits());
}

}  // namespace sk
