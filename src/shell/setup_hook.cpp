/*
 * Runs the hook under a guard and keeps two failures apart; finished is tested first, because
 * result still reads as success when the hook was cut short.
 */
#include "shell/setup_hook.hpp"

#include "app/startup.hpp"
#include "lib/fatal.hpp"

namespace sk {

void run_setup_or_exit(Shell& shell, SourceLocation loc) {
  Status result;
  bool finished = run_guarded([&] { result = setup(shell); }, loc);
  if (!finished) fatal_exit("Failed to setup app: error encountered during setup hook: fatal internal error", loc);
  if (!result) fatal_exit(setup_failure_text(result.error()), loc);
}

}  // namespace sk
