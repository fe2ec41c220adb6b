/*
 * Takes the dispatcher and returns without adding a command to it.
 */
#include "commands/dispatcher.hpp"

namespace sk {

void register_tunnel_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
