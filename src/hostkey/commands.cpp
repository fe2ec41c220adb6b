#include "commands/dispatcher.hpp"

namespace sk {

void register_hostkey_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
