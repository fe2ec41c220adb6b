#include "rdp/input_forwarding.hpp"

#include <algorithm>
#include <deque>

#include "lib/guarded.hpp"
#include "lib/limits.hpp"

#include "rdp/input.hpp"
#include "rdp/session_map.hpp"
#include "state/app_state.hpp"

namespace sk {

namespace {
// The ids of closes that found no session, oldest first.
Guarded<std::deque<std::string>>& early_closes() {
  static Guarded<std::deque<std::string>> ids;
  return ids;
}
bool take_early_close(const std::string& id) {
  return early_closes().with([&](std::deque<std::string>& ids) {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
  });
}
}  // namespace

void rdp_send_inputs(const std::string& session_id, const std::vector<Json>& events) {
  auto session = app_state().rdp_sessions.find(session_id);
  if (!session) return;
  for (const auto& v : events) {
    auto in = deserialize_rdp_input(v);
    if (!in) continue;
    if (in->kind == Input::Kind::CertAnswer) continue;
    if (!session->input.send(*in)) break;
    if (in->kind == Input::Kind::Close) session->close->cancel();
  }
}


void rdp_close_session(const std::string& session_id) {
  static const std::vector<Json> kClose{Json{{"type", "close"}}};
  if (app_state().rdp_sessions.find(session_id)) {
    rdp_send_inputs(session_id, kClose);
    return;
  }
  early_closes().with([&](std::deque<std::string>& ids) {
    if (ids.size() >= limits::kRdpEarlyCloses) ids.pop_front();
    ids.push_back(session_id);
  });
  // The open may have registered the session meanwhile, before or after looking for this close.
  if (app_state().rdp_sessions.find(session_id)) {
    take_early_close(session_id);
    rdp_send_inputs(session_id, kClose);
  }
}

bool rdp_take_early_close(const std::string& session_id) { return take_early_close(session_id); }

}  // namespace sk
