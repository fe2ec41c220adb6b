// The vault command group: the command bodies of this folder, registered by the program at start.
#pragma once

#include "dispatch/dispatcher.hpp"

namespace sk {

void register_vault_commands(Dispatcher& d);

}  // namespace sk
