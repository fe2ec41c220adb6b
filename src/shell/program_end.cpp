#include "shell/program_end.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "lib/fatal.hpp"

namespace sk {

namespace {

struct SignalEnd {
  std::function<void()> end;
  bool ending = false;
};

gboolean signalled(gpointer data) {
  auto* state = static_cast<SignalEnd*>(data);
  if (!state->ending) {
    state->ending = true;
    run_guarded(state->end);
  }
  // Kept for the rest of the program's life: a later signal is taken here, not by its default action.
  return G_SOURCE_CONTINUE;
}

void finish_saves_before_exit() {
  auto left = finish_saving_calls(kFinishSavesWithin, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
  if (left.empty()) return;
  // Lost with the process: the user's data that never reached its file is named in crash.log.
  std::string commands;
  for (const auto& cmd : left) commands += (commands.empty() ? "" : ", ") + cmd;
  report_fatal(fmt::format("{} save(s) the page asked for could not finish within {} s of the program's end: {}",
                           left.size(), kFinishSavesWithin.count(), commands),
               SourceLocation::current());
}

}  // namespace

void end_on_signals(std::function<void()> end) {
  // One state for every signal: the first of any of them ends the program, once.
  auto* state = new SignalEnd{std::move(end)};  // lives until the process ends
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, signalled, state);
}

void exit_program(int status) {
  finish_saves_before_exit();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace sk
