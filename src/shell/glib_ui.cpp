#include "shell/glib_ui.hpp"

#include <glib.h>

namespace sk {

namespace {
// Below the redraw of the window (so a busy stream never freezes it) and above plain idle work.
constexpr int kDrainPriority = G_PRIORITY_HIGH_IDLE + 30;
// Work items run per turn of the loop before input and drawing get their turn again.
constexpr size_t kBatch = 512;
}  // namespace

GlibUiLoop::GlibUiLoop()
    : queue_([this] { g_idle_add_full(kDrainPriority, &GlibUiLoop::drain_some, this, nullptr); }),
      ui_(std::this_thread::get_id()) {
  ui_role_.bind();
}

void GlibUiLoop::post(std::function<void()> fn) { queue_.push(std::move(fn)); }

int GlibUiLoop::drain_some(void* self) {
  auto* loop = static_cast<GlibUiLoop*>(self);
  loop->ui_role_.assert_here();
  return loop->queue_.drain(kBatch) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace sk
