#include "tunnel/commands.hpp"

#include <algorithm>
#include <chrono>

#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "ssh/terminal.hpp"
#include "state/app_state.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/registry.hpp"

namespace sk {

namespace {

// The tunnel id of tunnel_start's arguments ({"tunnel": {"id": ...}}, or the record as an array).
std::string started_tunnel_id(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("tunnel");
  if (it == args.end()) return {};
  const Json* id = nullptr;
  if (it->is_object() && it->contains("id")) id = &(*it)["id"];
  else if (it->is_array() && !it->empty()) id = &(*it)[0];
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

std::string stopped_tunnel_id(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("tunnelId");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A start is an opening under its tunnel id from the moment its call came: a stop of the id ends
// it at whichever step it is in (waiting for its turn, looking up where to listen, connecting, at the
// trust prompt, logging in, binding), and its own connection with it.
Task<CmdResult> tunnel_start_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(tunnel, inv->arg("tunnel", json::read_tunnel));
  SK_CO_ARG(connection, read_connection_arg(*inv, "connection"));
  if (connection.id != tunnel.ssh_connection_id)
    co_return cmd_fail(AppError::msg("a conexão informada não corresponde ao túnel"));
  std::shared_ptr<Opening> opening = inv->opening<Opening>();
  if (!opening) opening = tunnel_openings().begin(tunnel.id);
  if (opening->cancelled()) co_return cmd_fail(AppError::msg(kSshCancelledText));
  // Where to listen is looked up before the login, within the connection's own time and under the
  // stop: a start stopped or refused meanwhile has logged in nowhere.
  const uint32_t seconds = (connection.ssh ? *connection.ssh : SshConfig{}).connect_timeout_secs;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(seconds, 1));
  auto listen_at = co_await resolve_listen_address(tunnel.bind_host, tunnel.bind_port, deadline, opening->token());
  if (!listen_at) co_return cmd_fail(listen_at.error());
  auto connected = co_await ssh_connect(std::move(connection), std::nullopt, opening->token());
  if (!connected) co_return cmd_fail(connected.error());
  std::shared_ptr<SshClient> client = *connected;
  auto owner = TunnelOwner::own_connection(client);
  auto started =
      co_await start_tunnel(std::move(tunnel), client, std::move(owner), opening->token(), std::move(*listen_at));
  if (!started) {
    co_await ssh_disconnect(client);
    co_return cmd_fail(started.error());
  }
  co_return Json(nullptr);
}

// The stop ends a start of the id under way as it comes (its receipt: whether there was one), and a
// running tunnel of the id when it runs. True when it ended either.
Task<CmdResult> tunnel_stop_command(std::shared_ptr<Invocation> inv) {
  SK_CO_ARG(id, inv->arg("tunnelId", json::read_string));
  const bool ended_start = inv->receipt().opening != nullptr;
  bool stopped = co_await stop_tunnel(id);
  co_return Json(stopped || ended_start);
}

CommandTraits tunnel_start_traits() {
  CommandTraits t;
  t.session = SessionNaming{"tunnel", SessionNaming::Role::Opens, started_tunnel_id, kSshCancelledText};
  t.session->outlives_page = true;
  t.on_receive = opening_receipt(tunnel_openings(), started_tunnel_id);
  return t;
}

CommandTraits tunnel_stop_traits() {
  CommandTraits t = waits_on(CallWait::Quick);
  t.session = SessionNaming{"tunnel", SessionNaming::Role::Closes, stopped_tunnel_id, {}};
  // A tunnel outlives the page that started it: a stop is taken while a start or a tunnel of the id is.
  t.session->exists = [](const std::string& id) {
    return tunnel_openings().has(id) || app_state_ptr()->active_tunnels.find(id) != nullptr;
  };
  t.on_receive = [](const Json& args) -> std::shared_ptr<void> {
    std::string id = stopped_tunnel_id(args);
    if (id.empty() || !tunnel_openings().cancel(id)) return nullptr;
    return std::make_shared<bool>(true);
  };
  return t;
}

// The tunnels passed to ssh_open, in order, on the session's connection; a failure is reported on
// "tunnel://status" and the next one starts.
Task<void> start_session_tunnels(std::vector<Tunnel> tunnels, std::shared_ptr<SshClient> client, std::string session_id) {
  for (auto& t : tunnels) {
    std::string id = t.id;
    auto owner = TunnelOwner::session(session_id, client);
    auto started = co_await start_tunnel(std::move(t), client, std::move(owner));
    if (!started) emit_tunnel_status(id, "error", started.error().display(), session_id);
  }
}

Task<void> stop_session_tunnels(std::string session_id, std::shared_ptr<SshClient> client) {
  for (const auto& id : tunnels_of_session(session_id, client)) {
    bool stopped = co_await stop_tunnel(id);
    (void)stopped;
  }
  co_return;
}

}  // namespace

void register_tunnel_commands(Dispatcher& d) {
  d.add_task("tunnel_start", tunnel_start_command, tunnel_start_traits());
  d.add_task("tunnel_stop", tunnel_stop_command, tunnel_stop_traits());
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
