/*
 * Builds the process's one command table on first use, each subsystem adding its group to the same
 * dispatcher. A name added twice keeps the later entry.
 */
#include "app/commands.hpp"

#include "files/commands.hpp"
#include "hostkey/commands.hpp"
#include "pty/commands.hpp"
#include "rdp/commands.hpp"
#include "shortcut/commands.hpp"
#include "ssh/commands.hpp"
#include "tunnel/commands.hpp"
#include "vault/commands.hpp"
#include "workspace/commands.hpp"

namespace sk {

void register_all_commands(Dispatcher& d) {
  register_app_commands(d);
  register_vault_commands(d);
  register_hostkey_commands(d);
  register_ssh_commands(d);
  register_tunnel_commands(d);
  register_local_commands(d);
  register_files_commands(d);
  register_rdp_commands(d);
  register_workspace_commands(d);
  register_shortcut_commands(d);
}

Dispatcher& program_dispatcher() {
  // The language runs this once, even with several first callers; the dispatcher is not deleted,
  // so references to it stay valid until the process ends.
  static Dispatcher* d = [] {
    auto* dd = new Dispatcher();
    register_all_commands(*dd);
    return dd;
  }();
  return *d;
}

}  // namespace sk
