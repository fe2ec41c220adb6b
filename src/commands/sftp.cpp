/*
 * Leaves the dispatcher it is given unchanged, adding no command.
 */
#include "commands/dispatcher.hpp"

namespace sk {

void register_files_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
