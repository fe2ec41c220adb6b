// Starting and stopping tunnels: the running ones live in AppState::active_tunnels, and every change
// is told to the interface on "tunnel://status" as {"tunnelId","status","error","sessionId"}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/openings.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "state/active_tunnel.hpp"
#include "tunnel/listener.hpp"

namespace sk {

class SshClient;

inline constexpr const char* kTunnelStatusEvent = "tunnel://status";

// The starts of tunnel_start under way, by tunnel id, from the moment their calls came: tunnel_stop
// cancels them wherever they are.
OpeningRegistry& tunnel_openings();

// Binds the listener (on `listen_at`, already looked up; without it the bind host is looked up
// here), registers the tunnel, emits "active" and starts its accept loop on `client` (the connection
// that carries it). On failure nothing is registered, nothing runs and nothing is emitted: the caller
// reports the error. A `cancel` cancelled before "active" was told (or a stop of the id meanwhile)
// ends it so, with "conexão cancelada".
Task<Status> start_tunnel(Tunnel tunnel, std::shared_ptr<SshClient> client, TunnelOwner owner,
                          std::shared_ptr<CancelToken> cancel = nullptr,
                          std::optional<ListenAddress> listen_at = std::nullopt);

// Removes and cancels the tunnel (its listener and forwarded connections end), disconnects an own
// connection in the background and emits "stopped". False, with nothing emitted, when the id is not
// running. Answers once the listening port is closed (within a short bound).
Task<bool> stop_tunnel(std::string tunnel_id);

// Removes the id's entry while it is still `own` (a later start may have taken the id over).
std::shared_ptr<ActiveTunnel> take_own_tunnel(const std::string& tunnel_id, const std::weak_ptr<ActiveTunnel>& own);

void emit_tunnel_status(const std::string& tunnel_id, const std::string& status, std::optional<std::string> error,
                        std::optional<std::string> session_id);

// The running tunnels as (tunnel id, owning session id or none), in the registry's order.
std::vector<std::pair<std::string, std::optional<std::string>>> list_active_tunnels();

// The ids of the running tunnels that the terminal session carries on its connection `carrier`.
std::vector<std::string> tunnels_of_session(const std::string& session_id, const std::shared_ptr<SshClient>& carrier);

}  // namespace sk
