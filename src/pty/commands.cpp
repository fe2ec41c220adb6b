#include "commands/dispatcher.hpp"

namespace sk {

void register_local_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
