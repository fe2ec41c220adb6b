#include "shell/glib_ui.hpp"

#include <glib.h>

#include <utility>

#include "lib/fatal.hpp"

namespace sk {

namespace {
// Work items run per turn of the loop before input and drawing get their turn again.
constexpr size_t kBatch = 512;
}  // namespace

GlibUiLoop::GlibUiLoop() : queue_([this] { schedule_drain(); }), ui_(std::this_thread::get_id()) {
  ui_role_.bind();
}

void GlibUiLoop::post(std::function<void()> fn) { queue_.push(std::move(fn)); }

// Runs on the thread whose work found the queue idle. Other threads never read the flags.
void GlibUiLoop::schedule_drain() {
  if (on_ui_thread() && in_page_message_) {
    drain_owed_ = true;
    return;
  }
  g_idle_add_full(kDrainPriority, &GlibUiLoop::drain_some, this, nullptr);
}

void GlibUiLoop::handle_page_message(const std::function<void()>& handler) {
  ui_role_.assert_here();
  if (in_page_message_ || draining_) {
    run_guarded(handler);
    return;
  }
  in_page_message_ = true;
  run_guarded(handler);
  in_page_message_ = false;
  bool owed = std::exchange(drain_owed_, false);
  draining_ = true;
  bool more = queue_.drain(kBatch);
  draining_ = false;
  // More than one batch: the rest waits for the loop's turn, as it would have.
  if (more && owed) g_idle_add_full(kDrainPriority, &GlibUiLoop::drain_some, this, nullptr);
}

int GlibUiLoop::drain_some(void* self) {
  auto* loop = static_cast<GlibUiLoop*>(self);
  loop->ui_role_.assert_here();
  loop->draining_ = true;
  bool more = loop->queue_.drain(kBatch);
  loop->draining_ = false;
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace sk
