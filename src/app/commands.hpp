// The program's command table: every command group of every subsystem, registered once.
#pragma once

#include "dispatch/dispatcher.hpp"

namespace sk {

// Registers every command group into `d`.
void register_all_commands(Dispatcher& d);

// The dispatcher the shells route the interface's calls through, with every command registered.
Dispatcher& program_dispatcher();

// The application's own group: app_info and startup_open_connection.
void register_app_commands(Dispatcher& d);

}  // namespace sk
