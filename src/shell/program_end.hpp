// How both GLib shells end, by one path, whether from a window's close (the desktop program) or from
// SIGTERM, SIGINT or SIGHUP (both hosts; a session manager sends SIGTERM at logout and shutdown): the
// shell's loop returns once its pages are detached (what they opened ends through its closes; the
// tunnels of the manager end with the process), the saves the pages asked for are finished and those
// that cannot be are logged (exit_program), and the process exits.
#pragma once

#include <chrono>
#include <functional>

namespace sk {

// Interface thread, before its loop runs: the first of those signals runs `end` there, the shell's own
// way to end as a window's close ends it. A signal that comes while the program ends is taken and
// does nothing, so that it never cuts the saves short.
void end_on_signals(std::function<void()> end);

// Once the shell's loop has returned and its pages are detached (so that the saves they left waiting
// for their turn start): the saves its pages asked for (running, or still waiting for their turn) are
// finished, the main context turning meanwhile, within kFinishSavesWithin; those that are not are
// logged in crash.log with their commands. Nothing else is waited for (openings, closes). The output
// is then flushed and the process ends with `status`.
inline constexpr std::chrono::seconds kFinishSavesWithin{10};
[[noreturn]] void exit_program(int status);

}  // namespace sk
