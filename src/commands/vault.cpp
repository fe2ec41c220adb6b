/*
 * Returns at once, with no command added to the dispatcher.
 */
#include "commands/dispatcher.hpp"

namespace sk {

void register_vault_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
