// The process entry of the desktop program.
#pragma once

#include <functional>

#include "dispatch/dispatcher.hpp"

namespace sk {

// Assembles the desktop shell (single-instance hand-over, dialogs, clipboard, opening with the
// system, the start-up hook, the command dispatcher), builds the configuration on its own thread
// and runs the shell until it ends the process. Exit codes: 0, or 101 for a fatal error.
[[noreturn]] void run_app(int argc, char** argv);

// The same, with further commands registered after the program's own (test programs).
[[noreturn]] void run_app_with(int argc, char** argv, const std::function<void(Dispatcher&)>& extra_commands);

}  // namespace sk
