#include "commands/dispatcher.hpp"

namespace sk {

void register_shortcut_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
