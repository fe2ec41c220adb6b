// Process start-up pieces shared by every shell: the --open scan, the hand-over of a later start,
// and the start-up hook that builds the shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "lib/error.hpp"
#include "port/shell.hpp"

namespace sk {

// The connection id named by the first occurrence of --open (program path included in args).
std::optional<std::string> find_open_arg(const std::vector<std::string>& args);

// A later start handed its arguments over: present the main window, emit "app://open-connection".
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The start-up hook: data directory, crash log, vault, trust store, AppState.
Status setup(Shell& shell);

// The fatal text the shell reports when the hook fails.
std::string setup_failure_text(const AppError& e);

// Points the crash-log hook at `log_path`, keeping the hook that stood before the first call as the
// one it passes each failure on to.
void install_crash_log(const std::filesystem::path& log_path);

// Builds the application configuration (`build`: generate_context) on a new thread with an 8 MiB
// stack and waits for it. A fatal error there (or a thread that cannot be created) ends the process
// with exit code 101.
AppConfig build_config_on_thread(AppConfig (*build)() = generate_context);
inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// The fatal text of a shell that cannot be built ("falha ao iniciar o Skarvel: " + description).
std::string shell_failure_text(std::string_view description);

}  // namespace sk
