// The interface thread of the GLib shells (desktop window, development host): a UiQueue drained
// from the GLib main loop of the thread that created it. Never runs work inline: post() always
// queues, so the order of posting is the order of running.
#pragma once

#include <functional>
#include <thread>

#include "lib/thread_role.hpp"
#include "shell/ui_queue.hpp"

namespace sk {

class GlibUiLoop {
 public:
  // The calling thread becomes the interface thread; its loop must run the default main context.
  GlibUiLoop();
  void post(std::function<void()> fn);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_; }

 private:
  static int drain_some(void* self);
  UiQueue queue_;
  std::thread::id ui_;
  ThreadRole ui_role_{"interface thread"};
};

}  // namespace sk
