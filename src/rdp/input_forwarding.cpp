/*
 * Passes batches of JSON events to a session found by id, decoding each one before it enters the
 * input channel. Closing reuses that path with a batch of one event, after cancelling any opening
 * under the same id.
 */
#include "rdp/input_forwarding.hpp"

#include <algorithm>

#include "lib/guarded.hpp"
#include "lib/limits.hpp"

#include "rdp/input.hpp"
#include "rdp/session_map.hpp"
#include "state/app_state.hpp"

namespace sk {


void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events) {
  auto session = app_state().rdp_sessions.find(session_id);
  if (!session) return;
  for (const auto& v : events) {
    auto in = deserialize_rdp_input(v);
    if (!in) continue;
    if (in->kind == Input::Kind::CertAnswer) continue;
    if (!session->input.send(*in)) break;
    // Cancelled after the Close is queued, so a session released from its wait finds the event
    // already there.
    if (in->kind == Input::Kind::Close) session->close->cancel();
  }
}


OpeningRegistry& rdp_openings() {
  // Never destroyed: an opening may still end on a worker thread while the process exits.
  static auto& r = *new OpeningRegistry;
  return r;
}

void rdp_close_session(const std::string& session_id) {
  static const std::vector<Json> kClose{Json{{"type", "close"}}};
  // Both steps run without checking whether the id is still opening or already running.
  rdp_openings().cancel(session_id);
  rdp_send_inputs(session_id, kClose);
}

}  // namespace sk
