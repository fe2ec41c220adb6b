// The interface thread of the GLib shells (desktop window, development host): a UiQueue drained
// from the GLib main loop of the thread that created it. Never runs work inline: post() always
// queues, so the order of posting is the order of running.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

#include "lib/thread_role.hpp"
#include "shell/ui_queue.hpp"

namespace sk {

class GlibUiLoop {
 public:
  // The priority of the queue's turns: below the redraw of the window (so a busy stream never freezes
  // it) and above plain idle work. Work that must follow a turn's batch (writing out what it sent)
  // takes it too.
  static constexpr int kDrainPriority = G_PRIORITY_HIGH_IDLE + 30;

  // The calling thread becomes the interface thread; its loop must run the default main context.
  GlibUiLoop();
  void post(std::function<void()> fn);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_; }

  // Runs a handler of a message from the page (on the interface thread, guarded) and then, in the
  // same turn of the loop, what is queued by then: the answer of a command that answered at once
  // leaves without waiting for another turn. Work queued earlier still runs first.
  void handle_page_message(const std::function<void()>& handler);

 private:
  static int drain_some(void* self);
  void schedule_drain();
  UiQueue queue_;
  std::thread::id ui_;
  ThreadRole ui_role_{"interface thread"};
  // Interface thread only: a page message is being handled (the queue is drained after it), and
  // the queue's first work of that time asked for a turn of the loop, which the handler gives.
  bool in_page_message_ = false;
  bool drain_owed_ = false;
  // Interface thread only: the queue is being drained (a nested loop inside queued work leaves it be).
  bool draining_ = false;
};

}  // namespace sk
