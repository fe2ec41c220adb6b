// The one shared state object, created by the start-up hook and reached by the commands.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "hostkey/trust_store.hpp"
#include "lib/runtime.hpp"
#include "lib/session_registry.hpp"
#include "state/active_tunnel.hpp"
#include "state/terminal_session.hpp"
#include "vault/vault.hpp"

namespace sk {

class RdpSessionHandle;  // sender of an RDP session's input events
struct FileSession;      // a file-browser session (files/file_session.hpp)

struct AppState {
  std::filesystem::path data_dir;
  Vault vault;
  TrustStore trust_store;
  SessionRegistry<TerminalSession> terminal_sessions;
  // Held for a look-up, a registration or a removal, never across an opening.
  AsyncMutex<std::unordered_map<std::string, std::shared_ptr<FileSession>>> file_sessions;
  SessionRegistry<RdpSessionHandle> rdp_sessions;
  SessionRegistry<ActiveTunnel> active_tunnels;
  AsyncMutex<Unit> workspace_lock;
};

// The registered state; a fatal error before the start-up hook has registered it.
AppState& app_state();
std::shared_ptr<AppState> app_state_ptr();
// First registration wins; a later one is dropped.
void register_app_state(std::shared_ptr<AppState> s);
// Whether a terminal session (SSH or WSL, opening or running) is registered under the id.
bool terminal_session_registered(const std::string& session_id);
// Tests only: forget the registered state.
void reset_app_state_for_tests();

}  // namespace sk
