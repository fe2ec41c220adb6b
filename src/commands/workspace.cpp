/*
 * Puts no command into the dispatcher that it is handed.
 */
#include "commands/dispatcher.hpp"

namespace sk {

void register_workspace_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
