// Process start-up pieces shared by every shell: the --open scan, the hand-over of a later start,
// and the start-up hook that builds the shared state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "shell/shell.hpp"

namespace sk {

// The connection id named by the first occurrence of --open (program path included in args).
std::optional<std::string> find_open_arg(const std::vector<std::string>& args);

// A later start handed its arguments over: present the main window, emit "app://open-connection".
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The start-up hook: data directory, crash log, vault, trust store, AppState.
Status setup(Shell& shell);

// The fatal text the shell reports when the hook fails.
std::string setup_failure_text(const AppError& e);

}  // namespace sk
