/*
 * Holds the process's one AppState in a mutex-guarded pointer that must be registered before it is
 * first read.
 */
#include "state/app_state.hpp"

#include <mutex>

namespace sk {

static std::mutex g_state_mutex;
static std::shared_ptr<AppState> g_state;
// The reference carries no ownership, unlike app_state_ptr(), whose copy keeps the state alive
// even across a reset.
AppState& app_state() { return *app_state_ptr(); }

std::shared_ptr<AppState> app_state_ptr() {
  std::lock_guard lk(g_state_mutex);
  if (!g_state) fatal("the application state is not registered yet");
  return g_state;
}

void register_app_state(std::shared_ptr<AppState> s) {
  std::lock_guard lk(g_state_mutex);
  if (!g_state) g_state = std::move(s);
}

bool terminal_session_registered(const std::string& session_id) {
  return app_state_ptr()->terminal_sessions.find(session_id) != nullptr;
}

void reset_app_state_for_tests() {
  std::lock_guard lk(g_state_mutex);
  g_state.reset();
}

}  // namespace sk
