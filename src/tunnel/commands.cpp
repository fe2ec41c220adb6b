#include "tunnel/commands.hpp"

#include "ssh/client.hpp"
#include "ssh/terminal.hpp"
#include "tunnel/registry.hpp"

namespace sk {

namespace {

Task<CmdResult> tunnel_start_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(tunnel, inv->arg("tunnel", json::read_tunnel));
  SK_CO_ARG(connection, read_connection_arg(*inv, "connection"));
  if (connection.id != tunnel.ssh_connection_id)
    co_return cmd_fail(AppError::msg("a conexão informada não corresponde ao túnel"));
  auto connected = co_await ssh_connect(std::move(connection), std::nullopt);
  if (!connected) co_return cmd_fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;
  auto owner = TunnelOwner::own_connection(client);
  auto started = co_await start_tunnel(std::move(tunnel), client, std::move(owner));
  if (!started) {
    co_await ssh_disconnect(client);
    co_return cmd_fail(started.error());
  }
  co_return Json(nullptr);
}

Task<CmdResult> tunnel_stop_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("tunnelId", json::read_string));
  bool stopped = co_await stop_tunnel(id);
  co_return Json(stopped);
}

// The tunnels passed to ssh_open, in order, on the session's connection; a failure is reported on
// "tunnel://status" and the next one starts.
Task<void> start_session_tunnels(std::vector<Tunnel> tunnels, std::shared_ptr<SshClient> client, std::string session_id) {
  for (auto& t : tunnels) {
    std::string id = t.id;
    auto owner = TunnelOwner::session(session_id);
    auto started = co_await start_tunnel(std::move(t), client, std::move(owner));
    if (!started) emit_tunnel_status(id, "error", started.error().display(), session_id);
  }
}

Task<void> stop_session_tunnels(std::string session_id) {
  for (const auto& id : tunnels_of_session(session_id)) {
    bool stopped = co_await stop_tunnel(id);
    (void)stopped;
  }
  co_return;
}

}  // namespace

void register_tunnel_commands(Dispatcher& d) {
  d.add_task("tunnel_start", tunnel_start_command);
  d.add_task("tunnel_stop", tunnel_stop_command, waits_on(CallWait::Quick));
  d.add_now("tunnel_list_active", [](Invocation&) -> CmdResult {
    Json out = Json::array();
    for (auto& [id, session] : list_active_tunnels())
      out.push_back(Json{{"tunnelId", id}, {"sessionId", session ? Json(*session) : Json(nullptr)}});
    return out;
  });
  auto& hooks = session_hooks();
  hooks.start_tunnels = start_session_tunnels;
  hooks.stop_tunnels = stop_session_tunnels;
}

}  // namespace sk
