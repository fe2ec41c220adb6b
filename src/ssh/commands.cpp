#include "ssh/commands.hpp"
#include "lib/secret_string.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {

Task<CmdResult> ssh_open_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(args, inv->arg("args", json::read_ssh_open_args));
  SK_CO_ARG(on_event, inv->channel_arg("onEvent"));
  auto r = co_await ssh_open(std::move(args), std::move(on_event), inv->opening<TerminalOpening>());
  co_return to_cmd(std::move(r));
}

// An opening is registered as its call comes, so that a close or a resize finds it while it waits.
CommandTraits ssh_open_traits() {
  CommandTraits t;
  t.wait = CallWait::Server;
  t.session = SessionNaming{"terminal", SessionNaming::Role::Opens, nested_session_id_arg, kSshCancelledText};
  t.session->runs = terminal_session_registered;
  t.on_receive = [](const Json& args) -> std::shared_ptr<void> {
    std::string id = nested_session_id_arg(args);
    if (id.empty()) return nullptr;  // the body answers the argument's failure
    return register_terminal_opening(id);
  };
  return t;
}

CommandTraits ssh_close_traits() {
  CommandTraits t;
  t.session = SessionNaming{"terminal", SessionNaming::Role::Closes, session_id_arg, {}, session_id_args};
  return t;
}

// What the user typed or pasted (a password into a silent prompt, perhaps): in one buffer of its size,
// wiped when the reading fails half way (the message's own numbers are wiped with the call).
json::JResult<std::vector<uint8_t>> read_typed_bytes(const Json& v) {
  if (!v.is_array()) return json::read_vec(v, json::read_u8);  // its refusal
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = json::read_u8(e);
    if (!b) {
      wipe(out);
      return json::jfail(std::move(b).error());
    }
    out.push_back(*b);
  }
  return out;
}

// The page's report of a terminal session's output drawn so far (bytes in all): paces the session's
// output from the first report on. Answered at once, whatever else waits; a session that is gone or
// still opening takes no report.
CmdResult terminal_ack_command(Invocation& inv) {
  SK_ARG(id, inv.arg("sessionId", json::read_string));
  SK_ARG(bytes, inv.arg("bytes", json::read_u64));
  auto entry = app_state_ptr()->terminal_sessions.find(id);
  if (entry && entry->pacing) entry->pacing->drawn(bytes);
  return Json(nullptr);
}

}  // namespace

void register_ssh_commands(Dispatcher& d) {
  d.add_task("ssh_open", ssh_open_command, ssh_open_traits());
  d.add_now("ssh_write", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    SK_ARG(data, inv.arg("data", read_typed_bytes));
    SessionMsg m;
    m.kind = SessionMsg::Kind::Data;
    m.data = std::move(data);
    if (!send_to_session(id, std::move(m))) return cmd_fail(AppError::msg("sessão não encontrada"));
    return Json(nullptr);
  });
  d.add_now("ssh_resize", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    SK_ARG(cols, inv.arg("cols", json::read_u32));
    SK_ARG(rows, inv.arg("rows", json::read_u32));
    SessionMsg m;
    m.kind = SessionMsg::Kind::Resize;
    m.cols = cols;
    m.rows = rows;
    send_to_session(id, std::move(m));
    return Json(nullptr);
  });
  d.add_now("ssh_close", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    // Every opening of the id that came before it ends, with the session registered under the id.
    terminal_openings().cancel(id);
    SessionMsg m;
    m.kind = SessionMsg::Kind::Close;
    send_to_session(id, std::move(m));
    return Json(nullptr);
  }, ssh_close_traits());
  d.add_now("terminal_ack", terminal_ack_command);
}

}  // namespace sk
