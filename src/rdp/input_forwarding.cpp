#include "rdp/input_forwarding.hpp"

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
    if (in->kind == Input::Kind::Close) session->close->cancel();
  }
}

}  // namespace sk
