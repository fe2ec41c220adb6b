#include "shell/gtk/run_app.hpp"

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "lib/memory.hpp"
#include "shell/gtk/app_view.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/program_end.hpp"

namespace sk {

void run_app(int argc, char** argv) { run_app_with(argc, argv, {}); }

void run_app_with(int argc, char** argv, const std::function<void(Dispatcher&)>& extra_commands) {
  tune_allocator();
  // The process's own command line, program path first, byte for byte.
  std::vector<std::string> args(argv, argv + argc);
  keep_inspector_closed(automation_requested(args));

  // The builder's parts: the single-instance coordination, dialogs, clipboard and opening with the
  // system live in the shell; the start-up hook runs when its window exists; one dispatcher.
  Dispatcher& dispatcher = program_dispatcher();
  if (extra_commands) extra_commands(dispatcher);

  // The configuration is never built on the main thread.
  AppConfig config = build_config_on_thread();

  // The shell lives until the process ends: work still running on the runtime may reach it.
  auto* shell = new GtkShell(std::move(config), std::move(args), dispatcher);
  exit_program(shell->run(argc, argv));
}

}  // namespace sk
