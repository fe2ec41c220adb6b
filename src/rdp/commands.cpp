#include "commands/dispatcher.hpp"

namespace sk {

void register_rdp_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
