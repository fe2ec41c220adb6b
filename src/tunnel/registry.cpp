#include "tunnel/registry.hpp"

#include "port/shell.hpp"
#include "ssh/cancellable.hpp"
#include "ssh/client.hpp"
#include "state/app_state.hpp"
#include "tunnel/listener.hpp"

namespace sk {

void emit_tunnel_status(const std::string& tunnel_id, const std::string& status, std::optional<std::string> error,
                        std::optional<std::string> session_id) {
  Json payload = Json::object();
  payload["tunnelId"] = tunnel_id;
  payload["status"] = status;
  payload["error"] = error ? Json(*error) : Json(nullptr);
  payload["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  with_shell([&](Shell& s) { s.emit(kTunnelStatusEvent, payload); });
}

namespace {

constexpr auto kListenerCloseGrace = std::chrono::seconds(2);

// The destination of a local forward, or none for a dynamic one; the refusal text otherwise.
Result<std::optional<ForwardDestination>> destination_of(const Tunnel& t) {
  switch (t.kind) {
    case Tunnel::Kind::Remote:
      return fail_msg("túnel remoto (-R) ainda não é suportado");
    case Tunnel::Kind::Dynamic:
      return std::optional<ForwardDestination>{};
    case Tunnel::Kind::Local:
      break;
  }
  if (!t.dest_host || t.dest_host->empty()) return fail_msg("destino não informado");
  if (!t.dest_port) return fail_msg("porta de destino não informada");
  return std::optional<ForwardDestination>(ForwardDestination{*t.dest_host, *t.dest_port});
}

std::string already_active_text(const Tunnel& t) { return "o túnel \"" + t.name + "\" já está ativo"; }

}  // namespace

OpeningRegistry& tunnel_openings() {
  // Never destroyed: an opening may still end on a worker thread while the process exits.
  static auto& r = *new OpeningRegistry;
  return r;
}

Task<Status> start_tunnel(Tunnel tunnel, std::shared_ptr<SshClient> client, TunnelOwner owner,
                          std::shared_ptr<CancelToken> cancel, std::optional<ListenAddress> listen_at) {
  auto state = app_state_ptr();
  if (state->active_tunnels.find(tunnel.id)) co_return fail_msg(already_active_text(tunnel));
  auto dest = destination_of(tunnel);
  if (!dest) co_return fail(dest.error());

  if (!listen_at) {
    auto resolved = co_await resolve_listen_address(tunnel.bind_host, tunnel.bind_port, SteadyTime::max(), cancel);
    if (!resolved) co_return fail(resolved.error());
    listen_at = std::move(*resolved);
  }
  auto listener = co_await open_listener(std::move(*listen_at));
  if (!listener) co_return fail(listener.error());
  if (cancel && cancel->cancelled()) co_return fail_msg(kSshCancelledText);

  auto entry = std::make_shared<ActiveTunnel>();
  entry->owner = std::move(owner);
  entry->token = CancelToken::make();
  std::optional<std::string> session_id = entry->owner.session_id;
  std::weak_ptr<ActiveTunnel> own = entry;
  auto token = entry->token;
  auto listener_closed = entry->listener_closed;
  // Checked again: a start of the same id that overlapped this one may have registered meanwhile.
  // The loser's listener closes here, so no listener runs without an entry that can stop it.
  if (!state->active_tunnels.insert_new(tunnel.id, entry)) co_return fail_msg(already_active_text(tunnel));
  // Registered first, so that a stop from now on finds it; told only if no stop or cancel came first.
  const bool announced = entry->announce(cancel, [&] { emit_tunnel_status(tunnel.id, "active", std::nullopt, session_id); });
  if (!announced) {
    state->active_tunnels.remove_if_own(tunnel.id, own).reset();
    asio::error_code ignored;
    listener->close(ignored);
    listener_closed->mark();  // a stop that took the entry waits for this
    co_return fail_msg(kSshCancelledText);
  }
  entry.reset();

  TunnelRun run{std::move(*listener), tunnel.id, session_id, std::move(*dest), std::move(token), std::move(client),
                std::move(own), std::move(listener_closed)};
  start_accept_loop(std::move(run));
  co_return Status{};
}

std::shared_ptr<ActiveTunnel> take_own_tunnel(const std::string& tunnel_id, const std::weak_ptr<ActiveTunnel>& own) {
  return app_state_ptr()->active_tunnels.remove_if_own(tunnel_id, own);
}

Task<bool> stop_tunnel(std::string tunnel_id) {
  auto entry = app_state_ptr()->active_tunnels.take(tunnel_id);
  if (!entry) co_return false;
  // A start that had not told "active" yet never will, and this stop tells nothing either.
  const bool announced = entry->end();
  entry->token->cancel();
  if (entry->owner.connection) background_disconnect(entry->owner.connection);
  // The listener closes on its own strand; the answer waits for it, within a bound.
  bool closed = co_await entry->listener_closed->wait_until(std::chrono::steady_clock::now() + kListenerCloseGrace);
  (void)closed;
  if (announced) emit_tunnel_status(tunnel_id, "stopped", std::nullopt, entry->owner.session_id);
  co_return true;
}

std::vector<std::pair<std::string, std::optional<std::string>>> list_active_tunnels() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (auto& [id, entry] : app_state_ptr()->active_tunnels.snapshot()) out.emplace_back(id, entry->owner.session_id);
  return out;
}

std::vector<std::string> tunnels_of_session(const std::string& session_id, const std::shared_ptr<SshClient>& carrier) {
  std::vector<std::string> out;
  for (auto& [id, entry] : app_state_ptr()->active_tunnels.snapshot()) {
    const auto& c = entry->owner.carrier;
    if (entry->owner.session_id == session_id && !c.owner_before(carrier) && !carrier.owner_before(c))
      out.push_back(id);
  }
  return out;
}

}  // namespace sk
