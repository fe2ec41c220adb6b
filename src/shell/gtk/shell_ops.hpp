// The shell operations the page in the window "main" calls (the table of the configuration, which
// the bridge checks first): clipboard text, file and message dialogs, opening with the system, full
// screen. Any other name is refused.
#pragma once

#include <string>

#include "config/app_config.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/op_args.hpp"

namespace sk {

void run_shell_op(MainWindow& window, const AppConfig& config, const std::string& op, const Json& args, OpDone done);

}  // namespace sk
