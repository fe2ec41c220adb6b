#include "pty/commands.hpp"
#include "pty/local_session.hpp"
#include "pty/wsl_list.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

CmdResult local_open_cmd(Invocation& inv) {
  SK_ARG(args, inv.arg("args", json::read_local_open_args));
  SK_ARG(events, inv.channel_arg("onEvent"));
  return to_cmd(local_open(std::move(args), std::move(events)));
}

Task<CmdResult> wsl_list_cmd(std::shared_ptr<Invocation>) {
  std::vector<WslDistro> list;
  // A fatal error inside the blocking work is recorded and gives the empty list.
  auto work = [] { return wsl_list_blocking(); };
  try {
    auto r = co_await run_blocking(work);
    list = std::move(r);
  } catch (const FatalError&) {
    list.clear();
  }
  Json out = Json::array();
  for (const auto& d : list) out.push_back(wsl_distro_json(d));
  co_return out;
}

// A local console is a terminal session: ssh_close ends it, as it ends the page's SSH terminals.
CommandTraits local_open_traits() {
  CommandTraits t;
  t.session = SessionNaming{"terminal", SessionNaming::Role::Opens, nested_session_id_arg, {}};
  t.session->runs = terminal_session_registered;
  return t;
}

}  // namespace

void register_local_commands(Dispatcher& d) {
  d.add_now("local_open", local_open_cmd, local_open_traits());
  d.add_task("wsl_list", wsl_list_cmd, waits_on(CallWait::Local));
}

}  // namespace sk
