#include "commands/dispatcher.hpp"

namespace sk {

void register_web_commands(Dispatcher& d) { (void)d; }

}  // namespace sk
