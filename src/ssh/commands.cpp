#include "ssh/commands.hpp"
#include "ssh/terminal.hpp"

namespace sk {

namespace {

Task<CmdResult> ssh_open_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(args, inv->arg("args", json::read_ssh_open_args));
  SK_CO_ARG(on_event, inv->channel_arg("onEvent"));
  auto r = co_await ssh_open(std::move(args), std::move(on_event));
  co_return to_cmd(std::move(r));
}

json::JResult<std::vector<uint8_t>> read_bytes(const Json& v) { return json::read_vec(v, json::read_u8); }

}  // namespace

void register_ssh_commands(Dispatcher& d) {
  d.add_task("ssh_open", ssh_open_command);
  d.add_now("ssh_write", [](Invocation& inv) -> CmdResult {
    SK_ARG(id, inv.arg("sessionId", json::read_string));
    SK_ARG(data, inv.arg("data", read_bytes));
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
    SessionMsg m;
    m.kind = SessionMsg::Kind::Close;
    send_to_session(id, std::move(m));
    return Json(nullptr);
  });
}

}  // namespace sk
