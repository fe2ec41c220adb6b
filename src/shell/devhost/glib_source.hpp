// A GLib source the devhost keeps attached while it waits for something, and lets go of in one step.
#pragma once

#include <glib.h>

namespace sk {

// Detaches and releases `s` (if any) and forgets it.
inline void drop_source(GSource*& s) {
  if (!s) return;
  g_source_destroy(s);
  g_source_unref(s);
  s = nullptr;
}

}  // namespace sk
