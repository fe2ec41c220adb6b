/*
 * Registers the command that makes a desktop shortcut: it reads the strings connectionId and name,
 * and answers with the result of create_desktop_shortcut.
 */
#include "shortcut/commands.hpp"
#include "shortcut/shortcut.hpp"

namespace sk {

void register_shortcut_commands(Dispatcher& d) {
  d.add_now("create_desktop_shortcut", [](Invocation& inv) -> CmdResult {
    SK_ARG(connection_id, inv.arg("connectionId", json::read_string));
    SK_ARG(name, inv.arg("name", json::read_string));
    return to_cmd(create_desktop_shortcut(shell(), connection_id, name));
  });
}

}  // namespace sk
