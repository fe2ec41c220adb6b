#include "rdp/commands.hpp"
#include "rdp/input_forwarding.hpp"
#include "rdp/open.hpp"

namespace sk {

static Task<CmdResult> rdp_open_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(args, inv->arg("args", json::read_rdp_open_args));
  SK_CO_ARG(on_event, inv->channel_arg("onEvent"));
  auto r = co_await rdp_open(std::move(args), on_event);
  co_return to_cmd(std::move(r));
}

void register_rdp_commands(Dispatcher& d) {
  d.add_task("rdp_open", rdp_open_command);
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
  });
}

}  // namespace sk
