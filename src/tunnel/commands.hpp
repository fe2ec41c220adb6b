#pragma once

#include "dispatch/dispatcher.hpp"

namespace sk {

// tunnel_start, tunnel_stop, tunnel_list_active; also gives the SSH terminal sessions their tunnel
// steps (starting the tunnels passed to ssh_open, stopping them when the session ends).
void register_tunnel_commands(Dispatcher& d);

}  // namespace sk
