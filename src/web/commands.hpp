// The web-view command group: web_open, web_bounds, web_navigate, web_history and web_close.
#pragma once

#include "dispatch/dispatcher.hpp"

namespace sk {

void register_web_commands(Dispatcher& d);

}  // namespace sk
