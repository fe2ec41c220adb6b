/*
 * Adds no command: the dispatcher passed in stays as it was.
 */
#include "commands/dispatcher.hpp"

namespace sk {

void register_ssh_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
