// SSH terminal sessions: ssh_open, the session task, and what every terminal session shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/openings.hpp"
#include "lib/records.hpp"
#include "lib/runtime.hpp"
#include "port/shell.hpp"
#include "state/terminal_session.hpp"
#include "vault/secret.hpp"

namespace sk {

struct SshOpenArgs {
  std::string session_id;
  ConnectionNode connection;
  std::vector<Tunnel> tunnels;
  uint32_t cols = 0;
  uint32_t rows = 0;
  std::optional<Secret> secret;
};

namespace json {
JResult<SshOpenArgs> read_ssh_open_args(const Json& v);
}  // namespace json

// Queues a message to the terminal session (SSH or WSL) registered under the id; false when there is
// none or it no longer takes messages.
bool send_to_session(const std::string& session_id, SessionMsg msg);

// What a terminal session asks of the tunnels and of the file browser. Empty until those subsystems
// install them; each is awaited in the order of the session's start and teardown.
struct SessionHooks {
  // Starts the session's tunnels on its connection, each failure reported on "tunnel://status".
  std::function<Task<void>(std::vector<Tunnel> tunnels, std::shared_ptr<SshClient> client, std::string session_id)>
      start_tunnels;
  // Stops every running tunnel carried by the session (on its connection `client`).
  std::function<Task<void>(std::string session_id, std::shared_ptr<SshClient> client)> stop_tunnels;
  // Closes the file-browser session opened under the session's id on the session's connection.
  std::function<Task<void>(std::string session_id, std::shared_ptr<SshClient> client)> close_files;
};
SessionHooks& session_hooks();

// A terminal session still opening, registered under its id from the moment its call came, so that a
// close or a resize that names it finds it; the opening ends with the last reference.
struct TerminalOpening;
std::shared_ptr<TerminalOpening> register_terminal_opening(const std::string& session_id);

// The SSH terminals still opening, by session id, each from the moment its call came: ssh_close
// cancels every one of the id, also one that waits while an older session of the id still runs (and
// keeps the id's entry until the newer one replaces it).
OpeningRegistry& terminal_openings();

// Opens the connection, a session channel with a terminal and a shell, registers the session and
// starts its task. `registered`: the opening registered when the call came (null: registered now).
// A close at any step ends the opening with "conexão cancelada".
Task<Status> ssh_open(SshOpenArgs args, PageChannelPtr on_event, std::shared_ptr<TerminalOpening> registered = nullptr);

}  // namespace sk
