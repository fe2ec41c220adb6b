// The desktop program's GtkApplication: one instance per session bus. A later start registers,
// finds the running instance and hands it its command line exactly as given (no option of the
// toolkit is parsed out of it); only the running instance starts the toolkit, so a start that
// hands over never needs a display.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace sk {

// Receives every command line that reaches the running instance, its own first, then the ones
// handed over; the value returned is the exit status of that start.
using CommandLineHandler = std::function<int(GApplicationCommandLine* command_line)>;

// A new application (a reference the caller owns). A registration that fails, or a display that
// cannot be opened, ends the process with code 101 and the shell's failure text.
GtkApplication* single_instance_application_new(const std::string& identifier, CommandLineHandler on_command_line);

}  // namespace sk
